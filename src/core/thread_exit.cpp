// A thread that the host ends at exit leaves the system's frames untouched.
//
// When the interpreter exits, a daemon thread that asks for the interpreter's
// lock is ended where it stands: the host calls pthread_exit, which unwinds
// the thread's stack (a "forced unwind") without the lock, while the main
// thread goes on finalizing the interpreter. Unwinding runs the cleanups of
// every C++ frame on the way, and ours release host objects: a reference
// dropped then races the main thread (a freed tuple untracked from the
// collector while it walks its lists), and a cleanup that calls the host
// (closing a file) would run host code without the lock.
//
// So every frame compiled into these modules uses this personality routine,
// which stands in for the C++ runtime's. Its contract: a frame's cleanups
// run whenever the thread holds the interpreter's lock, and never when it
// does not. During a forced unwind of a thread that does not hold the lock
// it runs no cleanup in the frame (as a C frame has none) and lets the
// unwinding go on, leaving what the frame held to the process's end.
// Everything else goes to the runtime's own routine.
//
// Whether the thread holds the lock is read from the thread's own state, not
// from PyGILState_Check: the host turns that check off for good once a
// subinterpreter has been made, and it answers "yes" once finalizing has
// deleted the thread-state key (an embedding program that goes on after
// Py_FinalizeEx), on every thread alike. A thread that runs in another
// interpreter through a second thread state of its own counts as not
// holding the lock: its frames leak rather than race.
#include "core/host.hpp"

#include <dlfcn.h>
#include <unwind.h>

namespace tessary {
namespace {

using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*,
                                            _Unwind_Context*);

// The C++ runtime's routine: the next definition after this module's own.
Personality runtime_personality() {
  static const Personality found = reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
  return found;
}

// Whether this thread holds the interpreter's lock, read from the thread's
// own state: it has a thread state, and that is the one the lock's holder
// runs with. Neither is touched, only compared, so a thread state already
// freed by a finalizing main thread is safe to ask about. Once the runtime
// is finalized there is neither, and the answer is no.
bool holds_interpreter_lock() {
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own && own == _PyThreadState_UncheckedGet();
}

}  // namespace

void init_thread_exit() {
  if (!runtime_personality()) raise(PyExc_ImportError, "the C++ runtime's exception handling was not found");
}

}  // namespace tessary

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
    _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) && !tessary::holds_interpreter_lock()) return _URC_CONTINUE_UNWIND;
  return tessary::runtime_personality()(version, actions, exception_class, exception, context);
}
