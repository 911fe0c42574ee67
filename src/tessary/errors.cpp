// The session feed's exceptions. Each keeps its constructor's arguments as
// attributes and a text for the user in `message`; neither passes the message
// to Exception, so `args` and str() come from the arguments of construction.
#include "core/core.hpp"

namespace tessary {
namespace {

const Name kSessionId("session_id");
const Name kMaxSessions("max_sessions");
const Name kFeedOverlap("feed_overlap");
const Name kMessage("message");

// Both attributes are set first, and the message is then built from them as read back, with one
// added to the limit: for max_sessions 3 and session id alice, the text says the recipe allows 3
// sessions and that alice would be session 4.
py::object max_sessions_init(Args& a) {
  py::handle self = a[0], session_id = a[1], max_sessions = a[2];
  set_attr(self, kSessionId, session_id);
  set_attr(self, kMaxSessions, max_sessions);
  // The limit is read back from the attribute rather than taken from the argument, so the message
  // shows what the instance holds once it is set.
  py::object limit = get_attr(self, kMaxSessions);
  std::string text = "The running recipe is configured for a maximum of " + format(limit) + " sessions. Session " +
                     format(get_attr(self, kSessionId)) + " would be session ";
  // The addition uses the host's arithmetic, so a float limit of 3.0 appears in the text as 4.0.
  text += format((Num(limit) + Num(new_int(1))).object());
  text += ". You can increase the max number of sessions by setting the 'max_sessions' property in your configuration";
  set_attr(self, kMessage, to_str(text));
  return py::none();
}

const Def kMaxSessionsInitDef{"__init__",
                              "MaxSessionsExceededException.__init__(self, session_id: str, max_sessions: int)",
                              max_sessions_init};

py::object no_overlap_init(Args& a) {
  py::handle self = a[0], feed_overlap = a[1];
  // Only feed_overlap is stored; the message is a fixed text that does not mention its value.
  set_attr(self, kFeedOverlap, feed_overlap);
  set_attr(self, kMessage,
      py::str("The running recipe is configured for multiple annotators using named sessions with feed_overlap=True, "
              "but a client is requesting questions using the default session. For this recipe, open the app with "
              "?session=name added to the URL or set feed_overlap to False in your configuration."));
  return py::none();
}

const Def kNoOverlapInitDef{"__init__", "NoSessionFeedOverlapException.__init__(self, feed_overlap: float)",
                            no_overlap_init};

}  // namespace
}  // namespace tessary

TESSARY_MODULE(errors, m) {
  using namespace tessary;
  init_core();
  m.doc() =
      "The exceptions of the session feed: MaxSessionsExceededException, when a named session would go past the"
      " number of sessions a recipe allows, and NoSessionFeedOverlapException, when a client asks for questions"
      " with the default session while the feed gives every named session the whole stream. Each keeps its "
      "constructor's arguments as attributes and a text for the user in `message`.";
  // Both classes derive from Exception and override only __init__, so they are raised and caught
  // like any other Exception.
  ClassBuilder(m, "MaxSessionsExceededException", PyExc_Exception).method(kMaxSessionsInitDef).finish();
  ClassBuilder(m, "NoSessionFeedOverlapException", PyExc_Exception).method(kNoOverlapInitDef).finish();
}
