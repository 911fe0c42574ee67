/*
 * Turns a function's documented signature into parameters by compiling a stub `def` from the
 * docstring's first line and running it in the module's namespace, so defaults and annotations are
 * evaluated once, as the host would evaluate them. The namespace layers the module's globals over
 * a cached table of `typing` names. The stub's code object gives the parameter names, its
 * `__defaults__` and `__annotations__` give the rest, and `def.defaults` may then replace defaults
 * by name. host_signature later rebuilds the result as an inspect.Signature, marking the first
 * parameters positional-only.
 */
#include "core/signature.hpp"

#include <cstring>

namespace tessary {
namespace {

// Public names of `typing`, made once: the names a signature's annotations
// may use without the module binding them.
py::handle typing_names() {
  // Built on first call and kept; a name in typing.__all__ that getattr cannot resolve is skipped
  // rather than failing.
  static Kept names;
  if (!names) {
    py::object ns = new_dict();
    py::object typing = import_module("typing");
    py::object all = get_attr(typing, "__all__");
    Iter it(all);
    while (py::object name = it.next()) {
      PyObject* v = PyObject_GetAttr(typing.ptr(), name.ptr());
      if (!v) {
        PyErr_Clear();
        continue;
      }
      setitem(ns, name, py::reinterpret_steal<py::object>(v));
    }
    names.set(ns);
  }
  return names;
}

[[noreturn]] void fault(const Def& def, const std::string& why) {
  // A malformed signature is reported as a C++ logic_error naming the function.
  throw std::logic_error(std::string("the signature of ") + def.name + " " + why);
}

}  // namespace

Signature evaluate_signature(py::handle module, const Def& def) {
  const char* text = def.doc ? def.doc : def.signature;
  if (!text) fault(def, "is missing: it has no docstring");
  const std::string line(text, std::strcspn(text, "\n"));
  const size_t open = line.find('(');
  if (open == std::string::npos) fault(def, "is missing from the first line of its docstring");
  // For a doc "f(a, b=1) -> int\n..." this compiles "def __signature__(a, b=1) -> int:\n
  // pass\n"; everything from the first '(' on, return annotation included, is kept.
  const std::string source = "def __signature__" + line.substr(open) + ":\n    pass\n";

  // Copying leaves the cached typing table untouched, and updating afterwards lets the module's
  // own names win over typing's.
  py::object ns = dict_copy(typing_names());
  if (PyDict_Update(ns.ptr(), PyModule_GetDict(module.ptr())) < 0) throw_python_error();
  if (!PyDict_GetItemString(ns.ptr(), "__builtins__") &&
      PyDict_SetItemString(ns.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0)
    throw_python_error();
  // def.name is used as the filename, so a syntax error in the signature names the function.
  py::object code = checked(Py_CompileString(source.c_str(), def.name, Py_file_input));
  checked(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
  py::object fn = getitem(ns, py::str("__signature__"));

  py::object fn_code = get_attr(fn, "__code__");
  const long argcount = PyLong_AsLong(get_attr(fn_code, "co_argcount").ptr());
  const long kwonly = PyLong_AsLong(get_attr(fn_code, "co_kwonlyargcount").ptr());
  const long flags = PyLong_AsLong(get_attr(fn_code, "co_flags").ptr());
  if (PyErr_Occurred()) throw_python_error();
  if (kwonly || (flags & CO_VARARGS)) fault(def, "has parameters a Def cannot bind");

  Signature sig;
  py::object names = get_attr(fn_code, "co_varnames");
  // With neither *args nor keyword-only parameters, the **name sits right after the positional
  // names in co_varnames, at index argcount.
  if (flags & CO_VARKEYWORDS) sig.var_keywords = str(item(names, argcount));
  for (long i = 0; i < argcount; ++i) sig.params.push_back({str(item(names, i)), py::object()});
  sig.defaults = get_attr(fn, "__defaults__");
  if (!sig.defaults.is_none()) {
    const Py_ssize_t n = length(sig.defaults);
    // Defaults belong to the last n parameters: with argcount 3 and one default, it goes to index
    // 2.
    for (Py_ssize_t i = 0; i < n; ++i) sig.params[static_cast<size_t>(argcount - n + i)].default_value = item(sig.defaults, i);
  }
  for (const auto& [name, value] : def.defaults) {
    bool found = false;
    for (auto& p : sig.params) {
      // Only a parameter that already has a default may take a replacement, so a replacement
      // cannot turn a required parameter into an optional one.
      if (p.name == name && p.default_value) {
        p.default_value = value;
        found = true;
      }
    }
    if (!found) fault(def, std::string("has no default for ") + name + " to replace");
  }
  if (!def.defaults.empty()) {
    // The defaults tuple is rebuilt in parameter order so it carries the replaced values.
    py::list values;
    for (const auto& p : sig.params)
      if (p.default_value) values.append(p.default_value);
    sig.defaults = checked(PySequence_Tuple(values.ptr()));
  }
  sig.annotations = get_attr(fn, "__annotations__");
  return sig;
}

// Params holding only `self` with no default, no defaults (None), empty annotations and no **name.
Signature instance_only_signature() { return Signature{{{"self", py::object()}}, py::none(), new_dict(), {}}; }

py::object host_signature(const Signature& sig, int positional_only, py::handle annotations) {
  static const KwNames kParameterKw{"default", "annotation"};
  static const KwNames kSignatureKw{"return_annotation"};
  py::object inspect = import_module("inspect");
  py::object parameter = get_attr(inspect, "Parameter");
  py::object empty = get_attr(parameter, "empty");
  // When annotations is not a dict, every parameter and the return get Parameter.empty.
  const bool annotated = annotations && PyDict_Check(annotations.ptr());
  auto annotation = [&](const std::string& name) {
    return annotated ? getitem_default(annotations, py::str(name), empty) : empty;
  };
  auto add = [&](py::handle params, const std::string& name, const char* kind, py::handle default_value) {
    append(params, call(parameter, {py::str(name), get_attr(parameter, kind)}, kParameterKw,
                        {default_value ? default_value : empty, annotation(name)}));
  };
  py::object params = new_list();
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    // Parameters at an index below positional_only become POSITIONAL_ONLY; a null default becomes
    // Parameter.empty.
    add(params, p.name, static_cast<int>(i) < positional_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD",
        p.default_value);
  }
  // The **name parameter never has a default; the empty handle maps to Parameter.empty.
  if (!sig.var_keywords.empty()) add(params, sig.var_keywords, "VAR_KEYWORD", {});
  return call(get_attr(inspect, "Signature"), {params}, kSignatureKw, {annotation("return")});
}

}  // namespace tessary
