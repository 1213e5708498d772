/*
 * Takes items out of Python lists, tuples and dicts as references of their own; an empty Ref means
 * the item is absent, while a failed dict lookup returns py_error().
 */
#include "src/convert/convert.hpp"

namespace tavorine::py::convert {

#ifdef Py_BEGIN_CRITICAL_SECTION
CriticalSection::CriticalSection(PyObject* o) { PyCriticalSection_Begin(&section_, o); }
CriticalSection::~CriticalSection() { PyCriticalSection_End(&section_); }
#else
CriticalSection::CriticalSection(PyObject*) {}
CriticalSection::~CriticalSection() = default;
#endif

Ref list_item(PyObject* list, Py_ssize_t index) {
  CriticalSection section(list);
  // The bounds check and the new reference share one critical section, so where that locks, no
  // other thread can drop the item in between.
  return index < PyList_GET_SIZE(list) ? Ref::borrowed(PyList_GET_ITEM(list, index)) : Ref();
}

std::vector<Ref> sequence_items(PyObject* sequence) {
  std::vector<Ref> items;
  if (PyTuple_Check(sequence)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i)
      items.push_back(Ref::borrowed(PyTuple_GET_ITEM(sequence, i)));
    return items;
  }
  // Unchecked macro: anything but a tuple must be a list. Items appended meanwhile are ignored; a
  // list cut from 5 to 3 ends the loop at index 3.
  const Py_ssize_t initial = PyList_GET_SIZE(sequence);
  for (Py_ssize_t i = 0; i < initial; ++i) {
    Ref item = list_item(sequence, i);
    if (!item) break;
    items.push_back(std::move(item));
  }
  return items;
}

PyResult<Ref> dict_item(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(dict, key, &found) < 0) return py_error();
  return Ref(found);
#else
  PyObject* found = PyDict_GetItemWithError(dict, key);
  // Null alone only means a missing key.
  if (found == nullptr && PyErr_Occurred()) return py_error();
  return Ref::borrowed(found);
#endif
}

PyResult<Ref> dict_item(PyObject* dict, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) return py_error();
  return dict_item(dict, name.get());
}

}  // namespace tavorine::py::convert
