// Function objects of the system's public surface: vectorcall, an exact
// docstring, Python's argument binding, and method binding when they sit in a
// class. Plain classes are built from them with type().
#include "core/core.hpp"
#include "core/signature.hpp"

#include <structmember.h>

namespace tessary {

// Instances start with the host object header, so the type slots reach the fields by offset. The
// vectorcall slot is found through tp_vectorcall_offset. PyObject_GC_New runs no C++ constructors,
// so new_function and make_closure build param_names with placement new, and function_dealloc
// destroys it by hand.
struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Def* def;          // lives as long as the process, like the module
  Signature* signature;  // likewise
  // One Globals per function made by new_function, never freed; closures share their pattern's.
  Globals* globals;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;     // tuple or None: the objects the calls use
  PyObject* annotations;  // dict
  // The instance __dict__, found by the host through tp_dictoffset; null until an attribute is
  // first set.
  PyObject* dict;
  PyObject* closure;  // state of a closure (make_closure), or null
  // Interned, so bind can match a keyword name by pointer before it compares text. Each entry
  // holds its own reference, released in function_dealloc.
  std::vector<PyObject*> param_names;  // interned

  // Fills `out` with borrowed references; returns false with a host TypeError (or a memory error)
  // set.
  bool bind(PyObject* const* args, size_t nargsf, PyObject* kwnames, Args& out) const;
  static PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
};

// fn_ is set only by Function::bind, so this is for Args that a call has bound.
const Globals& Args::globals() const { return *fn_->globals; }
py::handle Args::closure() const { return fn_->closure; }

// Looks in the module dict first, then in the builtins that PyEval_GetBuiltins reports. An error
// raised by either lookup, such as a key's comparison failing, propagates as that error rather
// than as NameError. Every path returns a value or throws.
py::object Globals::get(const Name& name) const {
  PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name.get());
  if (value) return borrow(value);
  if (PyErr_Occurred()) throw_python_error();
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  value = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;
  if (value) return borrow(value);
  if (PyErr_Occurred()) throw_python_error();
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
  throw_python_error();
}

namespace {
const Name kLog("log");
}  // namespace

// `log` is looked up on each call, so rebinding the module's log takes effect at once.
void Globals::log(const std::string& message) const { call(get(kLog), {to_str(message)}); }

void Globals::log(const std::string& message, py::handle details) const {
  call(get(kLog), {to_str(message), details});
}

// A fresh dict is built on each call; its keys keep the order of the initializer list.
void Globals::log(const std::string& message,
                  std::initializer_list<std::pair<const char*, py::handle>> details) const {
  py::object dict = new_dict();
  for (const auto& [name, value] : details) setitem(dict, to_str(name), value);
  log(message, dict);
}

namespace {

// Zero apart from the header until init_type fills them during init_core.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject MethodType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// For example, plural(2, "required positional argument") gives "2 required positional arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

bool Function::bind(PyObject* const* args, size_t nargsf, PyObject* kwnames, Args& out) const {
  const auto& params = signature->params;
  const size_t nparams = params.size();
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  const char* fname = def->name;
  out.fn_ = this;
  // count_ is nparams, or nparams + 1 when the signature ends in `**name`. new_function's check
  // against kMaxParams keeps values_[nparams] in bounds.
  out.count_ = nparams;
  // A null slot means the parameter is still unbound; the keyword pass and the defaults pass both
  // rely on this.
  for (size_t i = 0; i < nparams; ++i) out.values_[i] = nullptr;
  PyObject* extra = nullptr;  // the `**name` dict, owned by `out`
  if (!signature->var_keywords.empty()) {
    out.extra_keywords_ = py::reinterpret_steal<py::object>(PyDict_New());
    if (!out.extra_keywords_) return false;
    extra = out.extra_keywords_.ptr();
    out.values_[nparams] = extra;
    out.count_ = nparams + 1;
  }

  // This matches the host's wording. For parameters (a, b=1) and three positional arguments,
  // required is 1, and the message reads "f() takes from 1 to 2 positional arguments but 3 were
  // given".
  if (nargs > nparams) {
    size_t required = 0;
    for (const auto& p : params)
      if (!p.default_value) ++required;
    std::string takes = required == nparams ? std::to_string(nparams)
                                             : "from " + std::to_string(required) + " to " + std::to_string(nparams);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", fname, takes.c_str(),
                 nparams == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // Borrowed from the caller's vector; they stay valid only for this call.
  for (size_t i = 0; i < nargs; ++i) out.values_[i] = args[i];

  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      size_t index = nparams;
      // An exact pointer match is the usual case, because keyword names are normally interned. The
      // PyUnicode_Compare pass below catches equal text held in a different object.
      for (size_t i = 0; i < nparams; ++i) {
        if (param_names[i] == key) {
          index = i;
          break;
        }
      }
      if (index == nparams) {
        for (size_t i = 0; i < nparams; ++i) {
          if (PyUnicode_Compare(param_names[i], key) == 0) {
            index = i;
            break;
          }
        }
      }
      // Like the host: a keyword that no parameter takes by name goes to
      // `**name`, a positional-only name among them.
      if (extra && (index == nparams || static_cast<int>(index) < def->positional_only)) {
        // In the vectorcall convention, the keyword values follow the nargs positional ones in
        // `args`.
        if (PyDict_SetItem(extra, key, args[nargs + k]) < 0) return false;
        continue;
      }
      if (index == nparams) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
      }
      if (static_cast<int>(index) < def->positional_only) {
        PyErr_Format(PyExc_TypeError,
                     "%s() got some positional-only arguments passed as keyword arguments: '%U'", fname, key);
        return false;
      }
      // The parameter was already bound by a positional argument.
      if (out.values_[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
        return false;
      }
      out.values_[index] = args[nargs + k];
    }
  }

  std::vector<const char*> missing;
  for (size_t i = 0; i < nparams; ++i) {
    if (out.values_[i]) continue;
    // The default is borrowed from the process-lived signature, so reassigning __defaults__ does
    // not change what calls receive.
    if (params[i].default_value)
      out.values_[i] = params[i].default_value.ptr();
    else
      missing.push_back(params[i].name.c_str());
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      // This joins names as the host does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'. With three names,
      // i=1 adds ", " and i=2 adds ", and ".
      if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      names += std::string("'") + missing[i] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %s: %s", fname,
                 plural(missing.size(), "required positional argument").c_str(), names.c_str());
    return false;
  }
  return true;
}

// An empty result from impl becomes None. Any C++ exception is turned into a host error. The
// `**name` dict owned by `bound` is released when the call returns, unless impl kept its own
// reference through Args::object.
PyObject* Function::call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* fn = reinterpret_cast<Function*>(self);
  Args bound;
  if (!fn->bind(args, nargsf, kwnames, bound)) return nullptr;
  try {
    py::object result = fn->def->impl(bound);
    if (!result) return Py_NewRef(Py_None);
    return result.release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

namespace {

// The objects a function holds that a caller can set (its attributes, the
// writable dunders) or that hold a caller's objects (a closure's state): what
// the collector traverses and clears. Its name and parameter names are
// strings. Calls read none of these: they take the defaults from the
// signature, which lives as long as the process.
constexpr PyObject* Function::* kCollected[] = {&Function::module,      &Function::doc,  &Function::defaults,
                                               &Function::annotations, &Function::dict, &Function::closure};

// This visits only the kCollected members; name, qualname and param_names are strings and cannot
// form cycles.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* fn = reinterpret_cast<Function*>(self);
  for (auto member : kCollected) Py_VISIT(fn->*member);
  return 0;
}

int function_clear(PyObject* self) {
  auto* fn = reinterpret_cast<Function*>(self);
  for (auto member : kCollected) Py_CLEAR(fn->*member);
  return 0;
}

// A function can hold another (a closure's state, a caller's __doc__), so a
// chain of them is freed through the host's trashcan, as a generator is.
void function_dealloc(PyObject* self) {
  // The object is untracked before its members are cleared, so the collector never sees a
  // half-freed function. The trashcan limits the C stack depth when a long chain of functions is
  // freed.
  auto* fn = reinterpret_cast<Function*>(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, function_dealloc)
  function_clear(self);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  for (auto* n : fn->param_names) Py_XDECREF(n);
  // This pairs with the placement new in new_function and make_closure.
  fn->param_names.~vector();
  Py_TYPE(self)->tp_free(self);
  Py_TRASHCAN_END
}

PyObject* function_repr(PyObject* self) {
  auto* fn = reinterpret_cast<Function*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// A function is a descriptor that never binds, as a builtin function
// behaves in a class; being one, the host's inspect counts it a routine.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

// A method binds to the instance it is read from.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // When the method is read from the class itself (obj null or None), the plain function is
  // returned unbound.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// inspect.signature(): the parameters the calls bind, with their defaults,
// and the function's annotations.
PyObject* function_signature(PyObject* self, void*) {
  auto* fn = reinterpret_cast<Function*>(self);
  try {
    // This is built from the shared signature but with this function's own annotations dict, which
    // can differ between closures.
    return host_signature(*fn->signature, fn->def->positional_only, fn->annotations).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// __name__ and __qualname__ are read-only; the others can be reassigned. T_OBJECT reads a null
// member as None.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Function, defaults), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Function, annotations), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Computed on each read; it has no setter.
PyGetSetDef function_getset[] = {{"__signature__", function_signature, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Calling this again is harmless because of the READY flag. tp_call goes through
// PyVectorcall_Call, so ordinary calls reach Function::call as well. For the method type,
// Py_TPFLAGS_METHOD_DESCRIPTOR lets the host pass the instance as the first argument without
// building a bound method.
void init_type(PyTypeObject& type, const char* name, bool method) {
  if (type.tp_flags & Py_TPFLAGS_READY) return;
  type.tp_name = name;
  type.tp_basicsize = sizeof(Function);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  (method ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
  type.tp_dealloc = function_dealloc;
  type.tp_traverse = function_traverse;
  type.tp_clear = function_clear;
  type.tp_free = PyObject_GC_Del;
  type.tp_repr = function_repr;
  type.tp_call = PyVectorcall_Call;
  type.tp_vectorcall_offset = offsetof(Function, vectorcall);
  type.tp_members = function_members;
  type.tp_getset = function_getset;
  type.tp_dictoffset = offsetof(Function, dict);
  type.tp_descr_get = method ? method_descr_get : function_descr_get;
  if (PyType_Ready(&type) < 0) throw_python_error();
}

// A new Globals over the module's dict for each function made from a Def,
// never freed: the function's Def and signature are kept for the life of the
// process as well, and closures share their pattern's.
Globals* module_globals(py::handle module) { return new Globals(PyModule_GetDict(module.ptr())); }

// `signature` null: the parameters come from `def.doc`, evaluated in `module`.
py::object new_function(Def def, py::handle module, const std::string& qualname, bool method,
                        Signature* signature = nullptr) {
  // The signature is evaluated from def.doc in the module, when the function is made.
  if (!signature) signature = new Signature(evaluate_signature(module, def));
  // The +1 counts the `**name` dict, which takes an Args slot of its own.
  if (signature->params.size() + (signature->var_keywords.empty() ? 0 : 1) > Args::kMaxParams)
    throw std::logic_error("too many parameters");
  auto* fn = PyObject_GC_New(Function, method ? &MethodType : &FunctionType);
  if (!fn) throw_python_error();
  fn->vectorcall = Function::call;
  fn->def = new Def(std::move(def));
  fn->signature = signature;
  fn->globals = module_globals(module);
  new (&fn->param_names) std::vector<PyObject*>();
  // Every member is nulled before `obj` takes ownership, so a failure below frees the object
  // through function_dealloc with nothing dangling.
  fn->name = fn->qualname = fn->module = fn->doc = fn->defaults = fn->annotations = fn->dict = nullptr;
  fn->closure = nullptr;
  // From here on, any throw releases fn through obj. The object stays untracked until every field
  // is set.
  auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fn));
  for (const auto& p : signature->params) {
    PyObject* n = PyUnicode_InternFromString(p.name.c_str());
    if (!n) throw_python_error();
    fn->param_names.push_back(n);
  }
  fn->name = PyUnicode_FromString(fn->def->name);
  fn->qualname = PyUnicode_FromString(qualname.c_str());
  fn->module = Py_NewRef(get_attr(module, "__name__").ptr());
  fn->doc = fn->def->doc ? PyUnicode_FromString(fn->def->doc) : Py_NewRef(Py_None);
  fn->defaults = Py_NewRef(signature->defaults.ptr());
  fn->annotations = Py_NewRef(signature->annotations.ptr());
  // The three allocations above are checked together; any member already set is freed by dealloc
  // when obj unwinds.
  if (!fn->name || !fn->qualname || !fn->doc) throw_python_error();
  PyObject_GC_Track(fn);
  return obj;
}

}  // namespace

// A module-level function's qualname is its plain name.
py::object make_function(py::handle module, Def def) {
  std::string qualname = def.name;
  return new_function(std::move(def), module, qualname, false);
}

// The name pointer is taken before the move; it stays valid because the moved Def keeps the same
// const char*.
py::object def_function(py::handle module, Def def) {
  const char* name = def.name;
  py::object fn = make_function(module, std::move(def));
  if (PyObject_SetAttrString(module.ptr(), name, fn.ptr()) < 0) throw_python_error();
  return fn;
}

// For example, enclosing "outer" and name "inner" give "outer.<locals>.inner".
py::object make_local_function(py::handle module, Def def, const char* enclosing) {
  std::string qualname = std::string(enclosing) + ".<locals>." + def.name;
  return new_function(std::move(def), module, qualname, false);
}

py::object make_closure(py::handle pattern, py::handle state) {
  // Only FunctionType patterns are accepted, so methods and properties cannot serve as patterns.
  if (Py_TYPE(pattern.ptr()) != &FunctionType) raise(PyExc_TypeError, "make_closure needs a function pattern");
  auto* from = reinterpret_cast<Function*>(pattern.ptr());
  auto* fn = PyObject_GC_New(Function, &FunctionType);
  if (!fn) throw_python_error();
  // The Def, signature and globals live as long as the process: shared.
  fn->vectorcall = Function::call;
  fn->def = from->def;
  fn->signature = from->signature;
  fn->globals = from->globals;
  new (&fn->param_names) std::vector<PyObject*>();
  // Each name gets its own reference, since function_dealloc releases every entry.
  for (auto* n : from->param_names) fn->param_names.push_back(Py_NewRef(n));
  fn->name = Py_NewRef(from->name);
  fn->qualname = Py_NewRef(from->qualname);
  fn->module = Py_NewRef(from->module);
  fn->doc = Py_NewRef(from->doc);
  fn->defaults = Py_NewRef(from->defaults);
  // The copy gives each closure its own annotations dict.
  fn->annotations = PyDict_Copy(from->annotations);
  fn->dict = nullptr;
  fn->closure = Py_NewRef(state.ptr());
  // obj takes ownership before the check, so a failed copy frees fn along with its other
  // references.
  auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fn));
  if (!fn->annotations) throw_python_error();
  PyObject_GC_Track(fn);
  return obj;
}

ClassBuilder::ClassBuilder(py::handle module, const char* name, py::handle base)
    : module_(borrow(module)),
      name_(name),
      base_(borrow(base ? base : py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))) {
  // type() takes __module__ and __qualname__ from the namespace.
  namespace_["__module__"] = get_attr(module, "__name__");
  namespace_["__qualname__"] = py::str(name);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  namespace_["__doc__"] = py::str(text);
  return *this;
}

ClassBuilder& ClassBuilder::method(Def def) {
  const char* name = def.name;
  // Built as a MethodType object, so it binds to the instance it is read from.
  namespace_[name] = new_function(std::move(def), module_, name_ + "." + name, true);
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(Def def) {
  const char* name = def.name;
  py::object fn = new_function(std::move(def), module_, name_ + "." + name, false);
  namespace_[name] = checked(PyStaticMethod_New(fn.ptr()));
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, const char* doc, Impl getter) {
  // Made once and shared by every property of every class; it lives for the process.
  static Signature* self_only = new Signature(instance_only_signature());
  py::object fget = new_function(Def{name, doc, getter}, module_, name_ + "." + name, false, self_only);
  namespace_[name] = call(reinterpret_cast<PyObject*>(&PyProperty_Type), {fget});
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  namespace_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::finish() {
  // Calls type(name, (base,), namespace).
  py::object cls = call(reinterpret_cast<PyObject*>(&PyType_Type), {py::str(name_), tuple_of(base_), namespace_});
  if (PyObject_SetAttrString(module_.ptr(), name_.c_str(), cls.ptr()) < 0) throw_python_error();
  return cls;
}

void init_generator_type();
void init_thread_exit();

bool refuse_subinterpreter(const char* module) {
  // Any interpreter other than the main one is refused.
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
  py::object message = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
      "%s runs in the main interpreter only, and this is a subinterpreter (a WSGI host can run the "
      "application in its main interpreter)",
      module));
  // If building the message failed, that error stays set and the function still returns true.
  py::object name = message ? py::reinterpret_steal<py::object>(PyUnicode_FromString(module)) : py::object();
  if (name) PyErr_SetImportError(message.ptr(), name.ptr(), nullptr);
  return true;
}

// The function types are readied before the generator and thread-exit parts.
void init_core() {
  init_type(FunctionType, "tessary.function", false);
  init_type(MethodType, "tessary.method", true);
  init_generator_type();
  init_thread_exit();
}

}  // namespace tessary
