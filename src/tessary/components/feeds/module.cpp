// The module table of tessary.components.feeds: the names it imports, in
// order, then the classes Session and Feed.
#include "tessary/components/feeds/feeds.hpp"

// Builds the module on import in a fixed order: core setup, then the classes read once, then the
// module attributes that the code fetches by name, then the Session and Feed classes.
TESSARY_MODULE(feeds, m) {
  using namespace tessary;
  using namespace tessary::feeds;
  init_core();
  m.doc() =
      "The feed of an annotation job: Feed hands out batches of tasks from a stream to the sessions of "
      "annotators and takes their answers back, and Session holds one annotator's queue of tasks and the tasks "
      "handed out but not yet answered. Calls from many threads behave as if made one after another; tasks of "
      "idle sessions return to the stream.";
  // Both calls come before either class is defined, so the lock class that new_lock uses, and the
  // container types read here, are ready before the first Session or Feed exists.
  import_container_types();
  import_lock_type();

  // Names set on the module from here on are looked up through the module's globals each time they
  // are used rather than bound once, so they must stay on the module.
  m.attr("itertools") = import_module("itertools");
  import_into(m, "cachetools", {"FIFOCache"});
  import_into(m, "collections", {"Counter"});
  import_into(m, "queue", {"Queue"});
  // Every Session timestamp comes from this timer, in seconds, and expiry of idle sessions is
  // judged against those timestamps.
  m.attr("timer") = import_attr("timeit", "default_timer");
  import_into(m, "typing", {"Any", "Dict", "Iterable", "List", "Optional", "Set", "Tuple"});
  import_into(m, "tessary.errors", {"MaxSessionsExceededException", "NoSessionFeedOverlapException"});
  import_into(m, "tessary.types", {"StreamType", "TaskType"});
  import_into(m, "tessary.util", {"INPUT_HASH_ATTR", "TASK_HASH_ATTR", "VIEW_ID_ATTR"});
  import_into(m, "tessary.util", {"log", "set_hashes"});
  import_into(m, "tessary.components.db", {"Database", "get_db"});
  import_into(m, "tessary.components.filters", {"fetch_exclude_hashes", "filter_datasets"});
  import_into(m, "tessary.components.stream", {"Stream"});
  import_into(m, "tessary.components.validate", {"Validator"});

  // Turns a Def into a property of the class, with the Def's impl as its getter and the Def's doc
  // as its doc.
  auto property = [](ClassBuilder& cls, const Def& def) -> ClassBuilder& {
    return cls.property(def.name, def.doc, def.impl);
  };

  ClassBuilder session(m, "Session");
  session.doc(kSessionDoc).method(kSessionInitDef);
  property(session, kSessionStreamDef);
  property(session, kSessionTimestampDef);
  session.method(kSessionHasOpenTasksDef)
      .method(kSessionGetOpenTasksDef)
      .method(kSessionHasTasksDef)
      .method(kSessionGetTaskDef)
      .method(kSessionAddTaskDef)
      .method(kSessionAnswerTaskDef)
      .finish();

  ClassBuilder feed(m, "Feed");
  feed.doc(kFeedDoc).method(kFeedInitDef).method(kFeedInitStreamDef);
  // Each of these nine Defs becomes a property of Feed, not a method.
  for (const Def* def : {&kFeedStreamDef, &kFeedBatchSizeDef, &kFeedSessionIdsDef, &kFeedProgressDef,
                         &kFeedTargetAnnotatedDef, &kFeedTotalAnnotatedDef, &kFeedTotalAnnotatedBySessionDef,
                         &kFeedSessionAnnotatedDef, &kFeedSessionAnnotatedBySessionDef})
    property(feed, *def);
  feed.method(kFeedGetProgressDef)
      .method(kFeedAddSessionDef)
      .method(kFeedCopyStreamDef)
      .method(kFeedGetSessionDef)
      .method(kFeedEndSessionDef)
      .method(kFeedSetSessionAliasesDef)
      .method(kFeedEnqueueTasksDef)
      .method(kFeedGetBatchDef)
      .method(kFeedReceiveAnswersDef)
      .method(kFeedRequeueExpiredOpenTasksDef)
      .method(kFeedQueueOpenTasksFromOtherSessionsDef)
      .finish();
}
