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
// which stands in for the C++ runtime's: during a forced unwind of a thread
// that does not hold the interpreter's lock it runs no cleanup in the frame
// (as a C frame has none) and lets the unwinding go on, leaving what the
// frame held to the process's end. Everything else goes to the runtime's own
// routine.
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

}  // namespace

void init_thread_exit() {
  if (!runtime_personality()) raise(PyExc_ImportError, "the C++ runtime's exception handling was not found");
}

}  // namespace tessary

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
    _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) && !PyGILState_Check()) return _URC_CONTINUE_UNWIND;
  return tessary::runtime_personality()(version, actions, exception_class, exception, context);
}
