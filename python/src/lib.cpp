/*
 * Exports the C symbol that CPython looks up when importing the extension `tavorine`.
 */
#include <Python.h>
PyMODINIT_FUNC PyInit_tavorine(void) { return nullptr; }
