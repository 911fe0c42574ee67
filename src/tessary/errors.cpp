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

void set(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw_python_error();
}

py::object get(py::handle obj, const Name& name) { return checked(PyObject_GetAttr(obj.ptr(), name.get())); }

py::object max_sessions_init(Args& a) {
  py::handle self = a[0];
  set(self, kSessionId, a[1]);
  set(self, kMaxSessions, a[2]);
  py::object limit = get(self, kMaxSessions);
  std::string text = "The running recipe is configured for a maximum of " + format(limit) + " sessions. Session " +
                     format(get(self, kSessionId)) + " would be session ";
  py::object one = checked(PyLong_FromLong(1));
  text += format(checked(PyNumber_Add(limit.ptr(), one.ptr())));
  text += ". You can increase the max number of sessions by setting the 'max_sessions' property in your configuration";
  set(self, kMessage, to_str(text));
  return py::none();
}

py::object no_overlap_init(Args& a) {
  py::handle self = a[0];
  set(self, kFeedOverlap, a[1]);
  set(self, kMessage,
      py::str("The running recipe is configured for multiple annotators using named sessions with feed_overlap=True, "
              "but a client is requesting questions using the default session. For this recipe, open the app with "
              "?session=name added to the URL or set feed_overlap to False in your configuration."));
  return py::none();
}

}  // namespace
}  // namespace tessary

PYBIND11_MODULE(errors, m) {
  using namespace tessary;
  init_core();
  ClassBuilder(m, "MaxSessionsExceededException", PyExc_Exception)
      .method({"__init__", "MaxSessionsExceededException.__init__(self, session_id: str, max_sessions: int)",
               {"self", "session_id", "max_sessions"}, max_sessions_init})
      .finish();
  ClassBuilder(m, "NoSessionFeedOverlapException", PyExc_Exception)
      .method({"__init__", "NoSessionFeedOverlapException.__init__(self, feed_overlap: float)",
               {"self", "feed_overlap"}, no_overlap_init})
      .finish();
}
