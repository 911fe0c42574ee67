// The parameters of a public function, read from its documented signature.
#pragma once

#include "core/core.hpp"

#include <string>
#include <vector>

namespace tessary {

struct Param {
  std::string name;
  py::object default_value;  // null: required
};

struct Signature {
  std::vector<Param> params;
  py::object defaults;     // tuple of the default objects, or None
  py::object annotations;  // dict, "return" included
  std::string var_keywords;  // the name of a final `**name`, or empty
};

// Evaluates the signature on the first line of `def.doc` as the host would
// evaluate `def name<signature>: ...` in the namespace of `module` (with the
// names of `typing` where the module has none of its own): the defaults and
// annotations are made once, now. `def.defaults` replace defaults by name.
// A docstring without a signature, or one with *args or keyword-only
// parameters, is a fault of the module and fails its import.
Signature evaluate_signature(py::handle module, const Def& def);

// The signature of a property getter: (self).
Signature instance_only_signature();

// The host's inspect.Signature of a function binding `sig`: its first
// `positional_only` parameters positional-only, annotations read from the
// function's `annotations` dict (none when it is not a dict).
py::object host_signature(const Signature& sig, int positional_only, py::handle annotations);

}  // namespace tessary
