// Transitional: the surface the modules were written against before the host
// layer, kept only until every module is on it. Remove with its last user.
#pragma once

#include "core/core.hpp"

namespace tessary {

struct LegacyParam {
  LegacyParam(const char* n) : name(n) {}
  LegacyParam(const char* n, py::object value) : name(n), value(std::move(value)), has_default(true) {}
  const char* name;
  py::object value;
  bool has_default = false;
};

struct LegacyDef {
  const char* name;
  const char* doc;
  std::vector<LegacyParam> params;
  Impl impl;
  int positional_only = 0;
};

py::object make_function(py::handle module, LegacyDef def);
py::object def_function(py::handle module, LegacyDef def);

// globals()[name] for a name given as C text.
py::object global_named(const Globals& g, const char* name);

py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const char*, py::handle>> kwargs);

}  // namespace tessary
