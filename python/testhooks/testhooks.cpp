// A test-only extension module (built beside tavorine, never installed) that drives the
// call frame's boundary through failures no public entry point can be made to produce on
// demand: a panic, an allocation failure, a stray C++ exception and a null result without
// an exception.
#include <new>
#include <stdexcept>

#include "panic.hpp"
#include "src/convert/callframe.hpp"

namespace {

using tavorine::py::boundary;

PyObject* hook_panic(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* { tavorine::panic("invariant broken on purpose"); });
}
PyObject* hook_bad_alloc(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* { throw std::bad_alloc(); });
}
PyObject* hook_stray(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* { throw std::runtime_error("stray"); });
}
PyObject* hook_null(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* { return nullptr; });
}

PyMethodDef kHooks[] = {
    {"panic", hook_panic, METH_NOARGS, nullptr},
    {"bad_alloc", hook_bad_alloc, METH_NOARGS, nullptr},
    {"stray", hook_stray, METH_NOARGS, nullptr},
    {"null_without_error", hook_null, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tavorine_testhooks", "", -1, kHooks,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavorine_testhooks(void) { return PyModule_Create(&kDef); }
