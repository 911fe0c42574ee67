// An annotator session: the stream the feed pulls its tasks from, a queue of
// tasks pulled for it and not yet handed out, and a buffer of its open tasks
// (handed out, not yet answered), with the time it was last used.
#include "tessary/components/feeds/feeds.hpp"

namespace tessary::feeds {

py::object SessionView::make_open(py::handle task_hash, py::handle task, ValueSet* keep) const {
  const OpenBuffer& buffer = open();
  py::object pushed_out;
  if (!buffer.contains(task_hash) && buffer.full()) pushed_out = buffer.pop(buffer.earliest_key(keep));
  buffer.store(task_hash, task);
  return pushed_out;
}

py::list SessionView::drain() const {
  py::list out;
  while (queued() > 0) append(out, take());
  return out;
}

const char* const kSessionDoc =
    "Representation of a Tessary Annotator Session with a queue of tasks to pull from\n"
    "    as well as temporary storage opened, but unanswered tasks.\n"
    "\n"
    "    Components\n"
    "    Tasks Queue: Annotation Tasks represented as a queue to present to the Annotator\n"
    "    Open Tasks: As a task is pulled off the Tasks queue,\n"
    "        we add it to the Session History. The History is basically a buffer that waits until\n"
    "        answers are actually received from the annotator. If no answers (or only a partial batch\n"
    "        of answers) are received before the annotator asks for more examples\n"
    "        (e.g. they refresh their browser) the Feed will return tasks from the Session History\n"
    "        In practice, Session History will be very small per session (max about Feed batch_size * 2)\n"
    "    ";

py::object session_init(Args& a) {
  py::handle self = a[0], stream = a[1], batch_size = a[2];
  set_attr(self, k_Stream, stream);
  set_attr(self, k_BatchSize, batch_size);
  set_attr(self, k_Timestamp, call(a.global(kTimer), {}));
  set_attr(self, k_Tasks, call(a.global(kQueue), {}));
  // Room for two batches: a client that asks again before answering holds
  // one batch while the next goes out. What does not fit stays queued here.
  py::object room = (Num(batch_size) * Num(new_int(2))).object();
  set_attr(self, k_OpenTasks, call(a.global(kFIFOCache), {room}));
  return py::none();
}

const Def kSessionInitDef{"__init__", "Session.__init__(self, stream: Stream, batch_size: int)", session_init};

py::object session_stream(Args& a) { return get_attr(a[0], k_Stream); }

const Def kSessionStreamDef{"stream", "Session.stream(self) -> Stream", session_stream};

py::object session_timestamp(Args& a) { return get_attr(a[0], k_Timestamp); }

const Def kSessionTimestampDef{"timestamp",
                               "Session.timestamp(self) -> float\n"
                               "Timestamp for when this session was last accessed.\n"
                               "        Used to re-queue any tasks that have been open past the\n"
                               "        Feed timeout setting\n"
                               "        RETURNS (float): Time in seconds returned by timeit.default_timer\n"
                               "        ",
                               session_timestamp};

py::object session_has_open_tasks(Args& a) { return new_bool(SessionView(a[0], false).open_count() > 0); }

const Def kSessionHasOpenTasksDef{"has_open_tasks", "Session.has_open_tasks(self) -> bool", session_has_open_tasks};

py::object session_get_open_tasks(Args& a) {
  SessionView session(a[0], false);
  session.touch(a.globals());
  return session.open_tasks();
}

const Def kSessionGetOpenTasksDef{"get_open_tasks", "Session.get_open_tasks(self) -> List[TaskType]",
                                  session_get_open_tasks};

py::object session_has_tasks(Args& a) {
  static const Name kQsize("qsize");
  py::object size = call_method(get_attr(a[0], k_Tasks), kQsize);
  return new_bool(compare(size, a[1], Py_GE));
}

const Def kSessionHasTasksDef{"has_tasks", "Session.has_tasks(self, n: int = 1) -> bool", session_has_tasks};

py::object session_get_task(Args& a) {
  SessionView session(a[0], false);
  session.touch(a.globals());
  py::object task = session.take();
  py::object task_hash = getitem(task, a.global(kTaskHashAttr));
  // A task pushed out of a full buffer stays with this session, at the end of
  // its queue: its client may still answer it, and the session hands it out
  // again when asked.
  if (py::object pushed_out = session.make_open(task_hash, task)) session.enqueue(pushed_out);
  return task;
}

const Def kSessionGetTaskDef{"get_task", "Session.get_task(self) -> TaskType", session_get_task};

py::object session_add_task(Args& a) {
  SessionView(a[0], false).enqueue(a[1]);
  return py::none();
}

const Def kSessionAddTaskDef{"add_task", "Session.add_task(self, task: TaskType) -> None", session_add_task};

py::object session_answer_task(Args& a) {
  py::object task = SessionView(a[0], false).close(a[1]);
  return task ? task : py::none();
}

const Def kSessionAnswerTaskDef{"answer_task", "Session.answer_task(self, task_hash: str) -> Optional[TaskType]",
                                session_answer_task};

}  // namespace tessary::feeds
