// Batches of task records, copies of a record, and the source name of
// suggestions.
#include "tessary/models/common/batch.hpp"

namespace tessary::models {
namespace {

const Name kText("text"), kMeta("meta"), kLang("lang"), kName("name");

// Builds [records[i][key]] from an exact list by index; each slot takes the reference released
// from getitem, and a record without the key raises KeyError from getitem.
py::object column(py::handle records, const Name& key) {
  const Py_ssize_t n = PyList_GET_SIZE(records.ptr());
  py::object out = checked(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(out.ptr(), i, getitem(PyList_GET_ITEM(records.ptr(), i), key).release().ptr());
  return out;
}

}  // namespace

BatchColumns split_batch(py::handle batch, const Name* key) {
  BatchColumns columns;
  columns.records = to_list(batch);
  // The texts of the whole batch come first, so a record missing "text" fails before any item key
  // is read.
  columns.texts = column(columns.records, kText);
  if (key) columns.items = column(columns.records, *key);
  return columns;
}

py::object copy_record_without(py::handle record, std::initializer_list<const Name*> keys) {
  // A dict subclass or other mapping skips the shortcut and is deep-copied whole.
  if (!PyDict_CheckExact(record.ptr())) return deep_copy(record);
  py::object shallow = checked(PyDict_Copy(record.ptr()));
  // Setting the values to None in the shallow copy keeps deep_copy from copying what the caller
  // replaces; a key the record lacks is not added.
  for (const Name* key : keys)
    if (PyDict_Contains(shallow.ptr(), key->get()) == 1) setitem(shallow, *key, py::none());
  return deep_copy(shallow);
}

py::object model_name(py::handle nlp) {
  py::object meta = get_attr(nlp, kMeta);
  // Example: meta {"lang": "en", "name": "core"} gives "en_core".
  if (contains(meta, kLang) && contains(meta, kName))
    return to_str(format(getitem(meta, kLang)) + "_" + format(getitem(meta, kName)));
  return py::str("?");
}

}  // namespace tessary::models
