// srsly.json_loads for hot loops.
#pragma once

#include "core/core.hpp"

namespace tessary {

// Parses one JSON text (str or bytes) into Python objects, with the result and
// the errors of srsly.json_loads: the same values and types, the same
// ValueError for text it rejects, and "-" rejected rather than read as 0.
//
// Plain JSON (objects, arrays, strings, integers of up to 18 digits, true,
// false, null) is read here directly, with repeated object keys shared; any
// other text, such as one with a float or an error, goes to srsly's parser.
// Returns a new reference, or null with the Python error set.
PyObject* json_loads(PyObject* data);

}  // namespace tessary
