// Folder table/: the class `table` and the `tables` submodule, one file per kind of
// method (open, read, slice_read, put, slice_write, keyword_writes, edit_columns_rows,
// lock, metadata, query, taql, whole_table) around the native state of state.hpp, the
// writer states of write_state.cpp and the raw read road of raw_read.hpp. May include
// convert/ and helpers/ (table.copy shares tablecopy's body); lib/ includes it.
//
// The Python class `table`: the object layout, the type object, the method functions and
// the `tables` submodule. The method bodies live in the files beside this one;
// module.cpp lists them in the order of the class's definition.
#pragma once

#include <span>

#include "src/convert/callframe.hpp"

namespace tavorine::py::table {

// The native state of one table object (state.hpp).
struct Native;

struct TableObject {
  PyObject_HEAD
  std::atomic<std::int64_t> shared_access;  // the call frame's shared-access counter
  Native* native;                           // owned; null only while being built
};

// The type object, created once per process on the first build of `tables`.
PyObject* table_type();

// Frees the native state of an object.
void destroy_native(Native* native) noexcept;

// A group of module functions, in registration order.
using FunctionGroup = std::span<PyMethodDef> (*)();

// Builds the `tables` submodule of `parent`: the factory, taql and _cleanup_scratch, then
// the functions of `more_functions` group by group (the module initialisation hands over
// those lib/ and helpers/ make).
bool tables_submodule(PyObject* parent, std::span<const FunctionGroup> more_functions);

// The factory `tables.table` (vectorcall with keywords).
PyObject* factory(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---------------------------------------------------------------------------------------
// Method functions. NOARGS methods take (self, unused); the others are fastcall with
// keywords.

#define TAVORINE_NOARGS(fn) PyObject* fn(PyObject* self, PyObject* unused)
#define TAVORINE_FASTCALL(fn) \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// Metadata (metadata.cpp)
TAVORINE_NOARGS(m_name);
TAVORINE_NOARGS(m_nrows);
TAVORINE_NOARGS(m_colnames);
TAVORINE_FASTCALL(m_getcoldesc);
TAVORINE_FASTCALL(m_getkeyword);
TAVORINE_NOARGS(m_getkeywords);
TAVORINE_FASTCALL(m_getcolkeywords);
TAVORINE_NOARGS(m_getsubtables);
TAVORINE_FASTCALL(m_getdesc);
TAVORINE_NOARGS(m_getdminfo);
Py_ssize_t table_length(PyObject* self);

// Locking, flush and close (lock.cpp)
TAVORINE_NOARGS(m_iswritable);
TAVORINE_FASTCALL(m_lock);
TAVORINE_NOARGS(m_unlock);
TAVORINE_FASTCALL(m_haslock);
TAVORINE_NOARGS(m_lockoptions);
TAVORINE_NOARGS(m_ismultiused);
TAVORINE_NOARGS(m_flush);
TAVORINE_NOARGS(m_close);
TAVORINE_FASTCALL(m_setmaxcachesize);
TAVORINE_NOARGS(m_enter);
TAVORINE_FASTCALL(m_exit);

// Reads (read.cpp, slice_read.cpp)
TAVORINE_FASTCALL(m_getcol);
TAVORINE_FASTCALL(m_getcolnp);
TAVORINE_FASTCALL(m_getcell);
TAVORINE_FASTCALL(m_getvarcol);
TAVORINE_FASTCALL(m_getcolslice);
TAVORINE_FASTCALL(m_getcolslicenp);
TAVORINE_FASTCALL(m_getcellslice);
PyObject* table_subscript(PyObject* self, PyObject* key);
// iter(t): the rows in order, each as t[row] gives it (row_iter.cpp).
PyObject* table_iter(PyObject* self);

// Cell, column and slice writes (put.cpp, slice_write.cpp)
TAVORINE_FASTCALL(m_putcell);
TAVORINE_FASTCALL(m_putcol);
TAVORINE_FASTCALL(m_putcolnp);
TAVORINE_FASTCALL(m_putvarcol);
TAVORINE_FASTCALL(m_store_col_len);
TAVORINE_FASTCALL(m_putcolslice);

// Keyword writes (keyword_writes.cpp)
TAVORINE_FASTCALL(m_putkeyword);
TAVORINE_FASTCALL(m_putkeywords);
TAVORINE_FASTCALL(m_putcolkeyword);
TAVORINE_FASTCALL(m_putcolkeywords);
TAVORINE_FASTCALL(m_removekeyword);
TAVORINE_FASTCALL(m_removecolkeyword);

// Column and row edits (edit_columns_rows.cpp)
TAVORINE_FASTCALL(m_addcols);
TAVORINE_FASTCALL(m_removecols);
TAVORINE_FASTCALL(m_removecol);
TAVORINE_FASTCALL(m_addrows);
TAVORINE_FASTCALL(m_removerows);

// Queries (query.cpp, taql.cpp).
TAVORINE_FASTCALL(m_select_run);
TAVORINE_NOARGS(m_materialise_result);
TAVORINE_FASTCALL(m_query);
TAVORINE_FASTCALL(m_select);
TAVORINE_FASTCALL(m_sort);
TAVORINE_FASTCALL(m_taql);
TAVORINE_NOARGS(m_rownumbers);
PyObject* f_taql(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* f_cleanup_scratch(PyObject* module, PyObject* unused);

// Utilities on whole tables (whole_table.cpp)
TAVORINE_FASTCALL(m_copy);
TAVORINE_FASTCALL(m_toascii);
TAVORINE_NOARGS(m_add_imaging_columns_impl);
TAVORINE_NOARGS(m_remove_imaging_columns_impl);
TAVORINE_NOARGS(m_channel_selection_rows);

#undef TAVORINE_NOARGS
#undef TAVORINE_FASTCALL

}  // namespace tavorine::py::table
