// The Python face of a coroutine: a generator object with next/send/throw/close,
// taking part in garbage collection through what its frame reports.
#include "core/core.hpp"

#include <cstdint>

namespace tessary {
namespace {

// The coroutine frame allocated last on this thread: its promise, made right
// after, lies in it.
thread_local const char* new_frame = nullptr;
thread_local std::size_t new_frame_size = 0;
// What a resume needs of this thread, read with one lookup of thread-local
// storage: the promise of the coroutine running on it (the innermost one),
// and the lowest address its C stack may reach (see stack_floor).
struct ThisThread {
  Gen::promise_type* running = nullptr;
  const char* floor = nullptr;
  bool floor_read = false;
};
thread_local ThisThread this_thread;

bool within(const void* at, const char* begin, const char* end) {
  const auto a = reinterpret_cast<std::uintptr_t>(at);
  return a >= reinterpret_cast<std::uintptr_t>(begin) && a < reinterpret_cast<std::uintptr_t>(end);
}

}  // namespace

void* Gen::promise_type::operator new(std::size_t size) {
  void* frame = ::operator new(size);
  new_frame = static_cast<const char*>(frame);
  new_frame_size = size;
  return frame;
}

void Gen::promise_type::operator delete(void* frame, std::size_t size) noexcept { ::operator delete(frame, size); }

void Gen::promise_type::note_frame() {
  if (new_frame && within(this, new_frame, new_frame + new_frame_size)) {
    frame_begin = new_frame;
    frame_end = new_frame + new_frame_size;
  }
  new_frame = nullptr;
}

bool Gen::promise_type::watch(const py::handle* slot) {
  if (!within(slot, frame_begin, frame_end)) return false;
  watched.push_back(slot);
  return true;
}

void Gen::promise_type::unwatch(const py::handle* slot) noexcept {
  for (size_t i = watched.size(); i-- > 0;) {
    if (watched[i] == slot) {
      watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

FrameRef::FrameRef(py::object obj) : obj_(std::move(obj)), watcher_(nullptr) {
  Gen::promise_type* running = this_thread.running;
  if (running && running->watch(&obj_)) watcher_ = running;
}

FrameRef::~FrameRef() {
  if (watcher_) static_cast<Gen::promise_type*>(watcher_)->unwatch(&obj_);
}

namespace {

struct GenObject {
  PyObject_HEAD
  Gen::handle_type coro;  // null once the generator is finished
  PyObject* name;
  PyObject* qualname;
  PyObject* weakrefs;
  bool started;
  bool running;
};

PyTypeObject GenType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Destroys the coroutine's frame, releasing what it holds. The generator
// reads as finished first: the destructors of the frame's locals may run host
// code (a Closing closes its file), which may reach this generator again.
void finish(GenObject* g) {
  if (g->coro) {
    auto h = g->coro;
    g->coro = {};
    ErrorStash stash;  // an error on its way (a dealloc while raising) is kept
    auto& p = h.promise();
    Py_CLEAR(p.current);
    Py_CLEAR(p.sent);
    Py_CLEAR(p.thrown);
    h.destroy();
  }
}

PyObject* resume_frame(GenObject* g, PyObject* sent, PyObject* exc, ThisThread& thread);

// Resumes the coroutine with either a sent value or an exception to raise at
// its suspension point. Returns the next yielded value (new reference), or
// null: with an error set when the body raised, without one when it ended.
// A step that pulls from a step resumes it from within its own resume, one
// C frame each. Each resume counts against the host's recursion limit, as
// the resume of a host generator does, so the Python code at the bottom of a
// chain gets only the levels the limit still allows, with the stack to run
// them. A chain deeper than the limit, or than the thread's stack holds (a
// small thread may not hold the limit), raises RecursionError, as a chain of
// the host's generators does, and leaves the step as it was.
PyObject* resume(GenObject* g, PyObject* sent, PyObject* exc) {
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  if (!g->coro) {
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return nullptr;
  }
  ThisThread& thread = this_thread;
  if (!thread.floor_read) {
    thread.floor = stack_floor();
    thread.floor_read = true;
  }
  const char here = 0;
  if (thread.floor && &here < thread.floor) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return nullptr;
  }
  // The host's own count, stepped in place as the host's inline check steps
  // it (3.11's thread state); its routine is called only at the limit, where
  // it raises, or takes up a limit raised since.
  PyThreadState* tstate = _PyThreadState_UncheckedGet();
  if (tstate->recursion_remaining > 0) {
    --tstate->recursion_remaining;
  } else if (Py_EnterRecursiveCall("")) {
    return nullptr;
  }
  PyObject* result = resume_frame(g, sent, exc, thread);
  ++tstate->recursion_remaining;
  return result;
}

PyObject* resume_frame(GenObject* g, PyObject* sent, PyObject* exc, ThisThread& thread) {
  if (!g->started) {
    if (exc) {
      // Like a Python generator: throwing into an unstarted one finishes it.
      finish(g);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
      return nullptr;
    }
    if (sent && sent != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
      return nullptr;
    }
    g->started = true;
  }
  auto& p = g->coro.promise();
  Py_XINCREF(sent);
  p.sent = sent;
  Py_XINCREF(exc);
  p.thrown = exc;

  Py_INCREF(g);  // the body may drop the last outside reference
  g->running = true;
  Gen::promise_type* outer = thread.running;
  thread.running = &p;
  g->coro.resume();
  thread.running = outer;
  g->running = false;

  PyObject* result = nullptr;
  if (g->coro.done()) {
    std::exception_ptr error = p.error;
    finish(g);
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        set_error_from_current_exception();
      }
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // A StopIteration escaping the body would end the consumer's loop silently.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, value);  // steals value
        PyException_SetContext(v2, Py_NewRef(value));
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
      }
    }
  } else {
    result = p.current;
    p.current = nullptr;
  }
  Py_DECREF(g);
  return result;
}

PyObject* gen_iternext(PyObject* self) {
  return resume(reinterpret_cast<GenObject*>(self), nullptr, nullptr);
}

PyObject* gen_send(PyObject* self, PyObject* value) {
  PyObject* r = resume(reinterpret_cast<GenObject*>(self), value, nullptr);
  if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return r;
}

// The host's throw(type[, value[, traceback]]) or throw(instance).
PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  PyObject* exc = nullptr;
  if (PyExceptionInstance_Check(type)) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(type);
  } else if (PyExceptionClass_Check(type)) {
    if (value == Py_None) {
      exc = PyObject_CallNoArgs(type);
    } else if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
      exc = Py_NewRef(value);
    } else if (PyTuple_Check(value)) {
      exc = PyObject_Call(type, value, nullptr);
    } else {
      exc = PyObject_CallOneArg(type, value);
    }
    if (!exc) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException", type);
      Py_DECREF(exc);
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
  }
  if (tb != Py_None) {
    if (!PyTraceBack_Check(tb)) {
      Py_DECREF(exc);
      PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
      return nullptr;
    }
    PyException_SetTraceback(exc, tb);
  }
  PyObject* r = resume(reinterpret_cast<GenObject*>(self), nullptr, exc);
  Py_DECREF(exc);
  if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return r;
}

PyObject* gen_close(PyObject* self, PyObject*) {
  auto* g = reinterpret_cast<GenObject*>(self);
  if (!g->coro) Py_RETURN_NONE;
  if (!g->started) {
    finish(g);
    Py_RETURN_NONE;
  }
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exit) return nullptr;
  PyObject* r = resume(g, nullptr, exit);
  Py_DECREF(exit);
  if (r) {
    Py_DECREF(r);
    finish(g);
    PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
    return nullptr;
  }
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
      PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// Dropping a suspended generator closes it, so its cleanup code runs.
void gen_finalize(PyObject* self) {
  auto* g = reinterpret_cast<GenObject*>(self);
  if (!g->coro || !g->started) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = gen_close(self, nullptr);
  if (!r)
    PyErr_WriteUnraisable(self);
  else
    Py_DECREF(r);
  PyErr_Restore(type, value, tb);
}

// What the frame holds, as the collector sees it: the step's arguments and
// the references its locals report (see Gen), and a value in transit.
int gen_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* g = reinterpret_cast<GenObject*>(self);
  if (!g->coro) return 0;
  auto& p = g->coro.promise();
  for (const py::handle* slot : p.watched) Py_VISIT(slot->ptr());
  Py_VISIT(p.current);
  Py_VISIT(p.sent);
  Py_VISIT(p.thrown);
  return 0;
}

// Breaks a cycle. A started generator has been closed by its finalizer
// before the collector clears it, so this mostly frees an unstarted frame.
int gen_clear(PyObject* self) {
  finish(reinterpret_cast<GenObject*>(self));
  return 0;
}

// A step's frame may hold the last reference to the step before it, so
// dropping a chain of steps frees each from the dealloc of the next. The
// host's trashcan bounds that depth: past it, a generator is set aside
// (untracked, with no reference left) and this runs again for it from the
// start once the outer ones are freed. The finalizer is inside the trashcan
// too, for closing a started step is what frees the one before it.
void gen_dealloc(PyObject* self) {
  auto* g = reinterpret_cast<GenObject*>(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, gen_dealloc)
  if (g->weakrefs) PyObject_ClearWeakRefs(self);
  PyObject_GC_Track(self);  // the finalizer runs on a tracked object
  if (PyObject_CallFinalizerFromDealloc(self) == 0) {  // else resurrected
    PyObject_GC_UnTrack(self);
    finish(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_TYPE(self)->tp_free(self);
  }
  Py_TRASHCAN_END
}

PyObject* gen_repr(PyObject* self) {
  auto* g = reinterpret_cast<GenObject*>(self);
  return PyUnicode_FromFormat("<generator object %U at %p>", g->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<GenObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<GenObject*>(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<GenObject*>(self)->running); }

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

py::object Gen::YieldAwaiter::await_resume() const {
  PyObject* exc = promise->thrown;
  PyObject* sent = promise->sent;
  promise->thrown = nullptr;
  promise->sent = nullptr;
  if (exc) {
    Py_XDECREF(sent);
    PyObject* tb = PyException_GetTraceback(exc);  // new reference or null
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
    throw_python_error();
  }
  if (!sent) return py::none();
  return py::reinterpret_steal<py::object>(sent);
}

py::object make_generator(Gen gen, const char* name, const std::string& qualname) {
  auto* g = PyObject_GC_New(GenObject, &GenType);
  if (!g) throw_python_error();
  g->coro = gen.release();
  g->name = nullptr;
  g->qualname = nullptr;
  g->weakrefs = nullptr;
  g->started = false;
  g->running = false;
  auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
  g->name = PyUnicode_FromString(name);
  g->qualname = PyUnicode_FromString(qualname.empty() ? name : qualname.c_str());
  if (!g->name || !g->qualname) throw_python_error();
  PyObject_GC_Track(g);
  return obj;
}

namespace {

// (record[key], record)
py::object text_pair(py::handle record, py::handle key) { return tuple_of(getitem(record, key), record); }

Gen text_pairs_gen(py::object stream, py::object key) {
  Iter it(stream);
  FrameRef record;
  while (it.next(record)) co_yield text_pair(record, key);
}

}  // namespace

py::object text_pairs(py::handle stream, py::handle key, const std::string& qualname) {
  return make_generator(text_pairs_gen(borrow(stream), borrow(key)), "<genexpr>", qualname);
}

void init_generator_type() {
  if (GenType.tp_flags & Py_TPFLAGS_READY) return;
  GenType.tp_name = "tessary.generator";
  GenType.tp_basicsize = sizeof(GenObject);
  GenType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  GenType.tp_dealloc = gen_dealloc;
  GenType.tp_traverse = gen_traverse;
  GenType.tp_clear = gen_clear;
  GenType.tp_free = PyObject_GC_Del;
  GenType.tp_finalize = gen_finalize;
  GenType.tp_repr = gen_repr;
  GenType.tp_iter = PyObject_SelfIter;
  GenType.tp_iternext = gen_iternext;
  GenType.tp_methods = gen_methods;
  GenType.tp_getset = gen_getset;
  GenType.tp_weaklistoffset = offsetof(GenObject, weakrefs);
  if (PyType_Ready(&GenType) < 0) throw_python_error();
  py::module_::import("collections.abc").attr("Generator").attr("register")(
      py::handle(reinterpret_cast<PyObject*>(&GenType)));
}

}  // namespace tessary
