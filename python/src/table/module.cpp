/*
 * Connects the native table functions to Python: a heap type whose slots and method array point at
 * the functions declared in module.hpp, and a submodule that holds the module-level functions.
 * Building the submodule first creates the type, then registers the function groups, and last
 * hooks functions into the interpreter's exit. Table objects are made by new_table_object, which
 * takes over a Native, and end in table_dealloc, which frees it. The type pointer and the process
 * id used by the exit hook are shared by the whole process, the first behind a mutex, the second
 * atomic.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

#include "src/table/module.hpp"
#include "src/table/state.hpp"

namespace tavorine::py::table {

// Defined here because state.hpp makes Native a complete type; module.hpp only forward-declares
// it, and a delete there would not run its destructor properly. A null pointer is accepted, since
// delete ignores it.
void destroy_native(Native* native) noexcept { delete native; }

namespace {

// Runs when the last reference to a table object goes. The order matters: the native state is
// freed while the object's memory still exists, then the memory, then the object's reference to
// its type.
void table_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<TableObject*>(self);
  destroy_native(object->native);
  object->native = nullptr;
  // Read before tp_free, since self may not be touched afterwards. An instance of a heap type
  // holds a reference to that type, so the Py_DECREF at the end balances the one tp_alloc took.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Indexing with 0, 1, 2, ... as a sequence: what the row iterator falls back to, and what
// the sequence protocol's users (PySequence_GetItem) reach.
PyObject* table_item(PyObject* self, Py_ssize_t index) {
  // The index is boxed as a Python int so that both protocols share table_subscript and its range
  // checks and errors. The type fills no sq_length slot, so PySequence_GetItem does not add the
  // length to a negative index: -1 arrives here as -1.
  Ref key(PyLong_FromSsize_t(index));
  if (!key) return nullptr;
  return table_subscript(self, key.get());
}

// The name must be a string literal, because it is pasted into the docstring. CPython reads the
// part before the "--" line as the signature: "nrows" gives "nrows($self)", then the separator,
// then the text that help() shows.
#define NOARGS(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(fn), METH_NOARGS, name "($self)\n--\n\n" doc}
// The cast through void (*)() keeps compilers from warning about the differing function types, but
// it also hides a wrong signature. With these flags CPython passes self, args, nargs and kwnames,
// so fn must take exactly those four.
#define FASTCALL(name, fn, sig, doc)                                   \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), \
   METH_FASTCALL | METH_KEYWORDS, name sig "\n--\n\n" doc}

// In the order of the class's definition. The methods of the write, query and utility
// side are added at their places as they are built.
PyMethodDef table_methods[] = {
    NOARGS("name", m_name, "The path of the table."),
    NOARGS("iswritable", m_iswritable, "Whether the table was opened for writing (never a reference table)."),
    NOARGS("nrows", m_nrows, "The number of rows."),
    NOARGS("colnames", m_colnames, "The column names, in description order."),
    NOARGS("colnames2", m_colnames, "The column names, in description order."),
    FASTCALL("getcoldesc", m_getcoldesc, "($self, column)", "The description of one column as a dict."),
    FASTCALL("select_run", m_select_run, "($self, sql)",
             "Runs the TaQL statement sql with this table as $1: a reference table for a plain row selection."),
    NOARGS("materialise_result", m_materialise_result, "A scratch copy of this object's rows in their order."),
    FASTCALL("query", m_query, "($self, query, _options=None)", "Rows matching the TaQL condition query, as a new table; _options is ignored."),
    FASTCALL("select", m_select, "($self, query, _sort=False, _only_unnamed=False)",
             "The same as query(query); _sort and _only_unnamed are ignored."),
    FASTCALL("sort", m_sort, "($self, column, _addtoprefix=False)",
             "Rows in the order of column, a TaQL sort list, as a new table; _addtoprefix is ignored."),
    FASTCALL("getkeyword", m_getkeyword, "($self, name)", "The value of the table keyword name, or None."),
    NOARGS("getkeywords", m_getkeywords, "All table keywords as a dict."),
    FASTCALL("getcolkeywords", m_getcolkeywords, "($self, column)", "The keywords of one column as a dict."),
    NOARGS("getdminfo", m_getdminfo, "`getdminfo()` -> dict."),
    FASTCALL("addcols", m_addcols, "($self, coldesc, dminfo=None)",
             "Adds the columns that coldesc describes, stored as dminfo (a dminfo dict) says."),
    NOARGS("add_imaging_columns_impl", m_add_imaging_columns_impl,
           "Adds MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT where missing; returns the names added."),
    NOARGS("remove_imaging_columns_impl", m_remove_imaging_columns_impl,
           "Removes the imaging columns; returns the names removed."),
    NOARGS("channel_selection_rows", m_channel_selection_rows,
           "The CHANNEL_SELECTION pairs [0, NUM_CHAN] of the SPECTRAL_WINDOW subtable."),
    FASTCALL("removecols", m_removecols, "($self, columns)", "Removes the named columns, a list of column names."),
    FASTCALL("removecol", m_removecol, "($self, column)", "Removes the column named column."),
    FASTCALL("addrows", m_addrows, "($self, n)", "Appends n rows holding the columns' default values."),
    FASTCALL("removerows", m_removerows, "($self, rownrs)", "Removes the rows numbered in rownrs; later rows move down."),
    FASTCALL("lock", m_lock, "($self, write=True, nattempts=0)",
             "`lock(write=True, nattempts=0)`: acquire the table's lock (a real\n"
             "fcntl lock on `table.lock`; `nattempts == 0` waits indefinitely,\n"
             "otherwise that many one-second-apart attempts are made). Locks do\n"
             "not nest: an already-held write lock satisfies a read request."),
    NOARGS("unlock", m_unlock,
           "`unlock()`: flush pending writes and release the lock. Nothing is\n"
           "done when no lock is held."),
    FASTCALL("haslock", m_haslock, "($self, write=True)",
             "`haslock(write=True)`: whether the write (or read) lock is held."),
    NOARGS("lockoptions", m_lockoptions,
           "`lockoptions()`: the option word, inspection interval (seconds) and\n"
           "maximum wait this handle was opened with."),
    NOARGS("ismultiused", m_ismultiused, "`ismultiused()`: whether another process has the table open."),
    NOARGS("flush", m_flush, "Writes pending cells."),
    NOARGS("close", m_close,
           "Flushes and lets go of the table (its read lock, its writer state); the next call opens it again."),
    FASTCALL("setmaxcachesize", m_setmaxcachesize, "($self, _col, _size)",
             "Checks _col (a column name) and _size (an integer) and does nothing: no cache to size."),    FASTCALL("getcol", m_getcol, "($self, column, startrow=0, nrow=..., rowincr=1)",
             "A column's values over a row range: nrow rows from startrow, rowincr apart."),
    FASTCALL("taql", m_taql, "($self, query)", "Runs the TaQL statement query with this table as $1."),
    NOARGS("getsubtables", m_getsubtables, "The subtables the table's keywords refer to."),
    FASTCALL("copy", m_copy,
             "($self, new_table_name, deep=False, valuecopy=False, dminfo=None, _endian='aipsrc', "
             "_memorytable=False, _copynorows=False)",
             "Copies the table as it is on disk to new_table_name; deep also copies the subtables, and dminfo\n"
             "(a dminfo dict) rebinds the copy's columns. valuecopy, _endian, _memorytable and _copynorows\n"
             "are checked and change nothing."),
    FASTCALL("toascii", m_toascii, "($self, filename, columnnames=None)",
             "Writes the table, or the columns named in columnnames, as the ASCII table file filename."),
    FASTCALL("getcolnp", m_getcolnp, "($self, column, buf, startrow=0, nrow=..., rowincr=1)",
             "Fills buf, a NumPy array of the result's shape, with the values of column over nrow rows from\n"
             "startrow, rowincr apart."),
    FASTCALL("getcolslice", m_getcolslice,
             "($self, column, blc, trc, inc=None, startrow=0, nrow=..., rowincr=1)",
             "The slice blc..trc (inclusive, step inc) of every cell of column over nrow rows from startrow,\n"
             "rowincr apart."),
    FASTCALL("getcolslicenp", m_getcolslicenp,
             "($self, column, buf, blc, trc, inc=None, startrow=0, nrow=..., rowincr=1)",
             "Fills buf, a NumPy array, with the slice blc..trc (inclusive, step inc) of every cell of column\n"
             "over nrow rows from startrow, rowincr apart."),
    FASTCALL("getcell", m_getcell, "($self, column, row)", "The value of column in row row (negative rows count from the end)."),
    FASTCALL("getcellslice", m_getcellslice, "($self, column, row, blc, trc)", "The slice blc..trc (inclusive) of the cell of column in row row."),
    FASTCALL("getvarcol", m_getvarcol, "($self, column, startrow=0, nrow=...)",
             "The cells of column over nrow rows from startrow, as a dict keyed r1, r2, ..."),
    FASTCALL("store_col_len", m_store_col_len, "($self, col_idx)", "The writer's row count of the column numbered col_idx, or 0."),
    FASTCALL("putcell", m_putcell, "($self, column, row, value)", "Writes value into the cell of column in row row."),
    NOARGS("rownumbers", m_rownumbers, "The source-table row of each row of this table."),
    FASTCALL("putcol", m_putcol, "($self, column, value, startrow=0, nrow=0)",
             "Writes value (an array, list, {row: value} dict or string array dict) into column from row\n"
             "startrow on: nrow rows (0: as many as value holds)."),
    FASTCALL("putcolnp", m_putcolnp, "($self, column, value, startrow=0, nrow=0)",
             "The same as putcol(column, value, startrow, nrow)."),
    FASTCALL("putvarcol", m_putvarcol, "($self, column, rows, startrow=0, nrow=...)",
             "Writes rows, a dict as getvarcol returns it, into column (nrow rows from startrow)."),
    FASTCALL("putcolslice", m_putcolslice, "($self, column, value, blc, trc, startrow=0, nrow=0)",
             "Writes value into the box blc..trc (inclusive) of each cell of column, nrow rows from startrow\n"
             "(0: as many as value holds)."),
    FASTCALL("putkeyword", m_putkeyword, "($self, name, value)", "Sets the table keyword name to value."),
    FASTCALL("putkeywords", m_putkeywords, "($self, dict)", "Sets every item of dict as a table keyword."),
    FASTCALL("removekeyword", m_removekeyword, "($self, name)", "Removes the table keyword name."),
    FASTCALL("putcolkeyword", m_putcolkeyword, "($self, column, name, value)", "Sets the keyword name of column to value."),
    FASTCALL("putcolkeywords", m_putcolkeywords, "($self, column, dict)",
             "Sets every item of a dict as a keyword of a column."),
    FASTCALL("removecolkeyword", m_removecolkeyword, "($self, column, name)", "Removes the keyword name of column."),
    NOARGS("__enter__", m_enter, "Returns the object itself."),
    FASTCALL("__exit__", m_exit, "($self, _ty, _value, _tb)", "Flushes pending cells."),
    FASTCALL("_getdesc", m_getdesc, "($self, actual=True)", "The table description as a dict."),
    {nullptr, nullptr, 0, nullptr},
};

#undef NOARGS
#undef FASTCALL

PyObject* name_getter(PyObject* self, void*) { return m_name(self, nullptr); }

// The property `name` loses to the method of the same name (methods enter the type's
// dict first); it is kept for the attribute's documentation.
PyGetSetDef table_getset[] = {
    {"name", name_getter, nullptr, "The path of the table.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// t[key] reaches table_subscript first, because PyObject_GetItem prefers the mapping slot; sq_item
// serves PySequence_GetItem and makes PySequence_Check true. len(t) uses mp_length, as there is no
// sq_length. The zero entry ends the list.
PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>("The table object: an open table, a reference table or a query result.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, table_methods},
    {Py_tp_getset, table_getset},
    {Py_mp_subscript, reinterpret_cast<void*>(table_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(table_length)},
    {Py_sq_item, reinterpret_cast<void*>(table_item)},
    {Py_tp_iter, reinterpret_cast<void*>(table_iter)},
    {0, nullptr},
};

// The class is tavorine.tables.table, though the module attribute of that name is the
// factory. Not a base type, not instantiable, no __dict__, no weak references, not
// tracked by the collector.
PyType_Spec table_spec = {
    "tavorine.tables.table",
    sizeof(TableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    table_slots,
};

// The first docstring line is the signature users see, so its seven named parameters must stay in
// step with the Signature in factory, which reads its arguments by position in that list.
PyMethodDef factory_def = {
    "table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(factory)),
    METH_FASTCALL | METH_KEYWORDS,
    "table(name, tabledesc=None, nrow=0, dminfo=None, readonly=False, _ack=True, lockoptions=None, "
    "*_args, **_kwargs)\n--\n\nOpens the table directory name, or creates it from tabledesc (a table description\n"
    "dict) with nrow rows and the data-manager info dminfo. readonly opens it for reading only;\n"
    "lockoptions is a lock mode word or a dict {\"option\", \"interval\", \"maxwait\"}. _ack, _args\n"
    "and _kwargs are accepted and ignored."};

// The submodule's own functions, registered before the caller's groups: the factory,
// then taql and _cleanup_scratch.
std::span<PyMethodDef> factory_group() { return {&factory_def, 1}; }
// No null entry closes this array, unlike table_methods: it is handed out as a span that carries
// its length, and a closing entry would be registered as a function.
PyMethodDef query_defs[] = {
    {"taql", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_taql)), METH_FASTCALL | METH_KEYWORDS,
     "taql(query, tables=None, style=\"Python\", _readonly=None)\n--\n\n"
     "Runs the TaQL statement query with the table objects of the list tables as $1, $2, ...;\n"
     "returns a table. style (a str) and _readonly (a bool) are checked and ignored."},
    {"_cleanup_scratch", f_cleanup_scratch, METH_NOARGS,
     "_cleanup_scratch()\n--\n\nRemoves this process's scratch result directories; returns their count."},
};
std::span<PyMethodDef> query_group() { return query_defs; }
constexpr FunctionGroup own_function_groups[] = {factory_group, query_group};

// The process that registered the hook. A child forked from it inherits its writer
// states, but their edits are the parent's to write.
std::atomic<pid_t> exit_flush_owner{0};

// The exit status of a process whose pending edits could not be written at exit: the
// one Python gives when it cannot flush its standard streams at exit.
constexpr int kUnwrittenExitStatus = 120;

// Runs after the interpreter has ended, as the process exits: the status it was given
// is replaced, so that a pipeline does not take lost edits for success. What the C
// streams hold is written first; nothing else runs after it.
void exit_with_unwritten_edits() {
  // _exit skips the flush that a normal exit gives the C streams, so buffered output would be lost
  // without this call. exit cannot be used instead, since calling it again from an atexit handler
  // is undefined.
  std::fflush(nullptr);
  ::_exit(kUnwrittenExitStatus);
}

// Called by atexit: pending edits of writer states that no flush reached are written
// before the interpreter ends (not a module attribute).
PyObject* flush_at_exit(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* {
    // The process id is compared first, so a forked child never starts the flush: if process 100
    // registered the hook, its child 101 compares 101 with 100 and returns None. When the flush
    // reports failure, the status change is left to a C atexit handler, because Python's own hooks
    // run earlier, while the interpreter is still shutting down.
    if (::getpid() == exit_flush_owner.load() && !flush_writers_at_exit()) std::atexit(exit_with_unwritten_edits);
    Py_RETURN_NONE;
  });
}
// Must have static storage: the function object that PyCFunction_New makes keeps a pointer to this
// definition, not a copy.
PyMethodDef flush_at_exit_def = {"_flush_pending_at_exit", flush_at_exit, METH_NOARGS, nullptr};

// Calls atexit.register(function). The atexit module keeps its own reference, so the caller may
// drop its one on return. False means that a Python exception is set.
bool register_at_exit(PyObject* function) {
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref registered(PyObject_CallMethod(atexit.get(), "register", "O", function));
  return static_cast<bool>(registered);
}

}  // namespace

// Returns a borrowed reference, which callers must not release; the static pointer owns the type.
// Null means creation failed with a Python exception set.
PyObject* table_type() {
  // Created once per process, on the first build of `tables`; kept for the process.
  static std::mutex creation;
  static PyObject* type = nullptr;
  std::lock_guard guard(creation);
  if (type == nullptr) {
    // A failure leaves the pointer null, so the next call tries again instead of returning a
    // broken type.
    type = PyType_FromSpec(&table_spec);
  }
  return type;
}

// Takes ownership of native in every case: on the early returns the unique_ptr frees it, and on
// success table_dealloc does so later.
PyObject* new_table_object(std::unique_ptr<Native> native) {
  auto* type = reinterpret_cast<PyTypeObject*>(table_type());
  if (type == nullptr) return nullptr;
  // The type refuses calls from Python, so the object is allocated directly. tp_alloc zero-fills
  // the memory, so native is null until it is set below.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<TableObject*>(self);
  object->shared_access.store(0);
  // Released only now that allocation has succeeded; nothing after this can fail, so the state has
  // one owner throughout.
  object->native = native.release();
  return self;
}

bool tables_submodule(PyObject* parent, std::span<const FunctionGroup> more_functions) {
  static constexpr const char* kDoc =
      "Tables in the radio-astronomy table format: the factory table (open or create a table\n"
      "directory; its objects read, write, query and describe it), taql (run a TaQL statement),\n"
      "the description builders (makescacoldesc, makearrcoldesc, maketabdesc, ...), table copy,\n"
      "delete and existence test, ASCII import, and the MeasurementSet and imaging-column\n"
      "functions.";
  return build_submodule(parent, "tables", kDoc, [more_functions](PyObject* module) {
    PyObject* type = table_type();
    // The type is stored under "table" first and the factory, registered in the loop below under
    // the same name, then takes its place. Reversing the two would leave the module attribute a
    // class that cannot be called.
    if (type == nullptr || !add_attr(module, "table", type)) return false;
    for (auto groups : {std::span<const FunctionGroup>(own_function_groups), more_functions}) {
      for (FunctionGroup group : groups) {
        // Bound by reference because the address is passed on: a copy would be gone after the
        // iteration, while the definition in the group's array stays.
        for (PyMethodDef& def : group()) {
          if (!add_function(module, &def)) return false;
        }
      }
    }
    // Set before the hook is registered, so that flush_at_exit finds its owner. The initial 0
    // matches no process id that getpid returns here.
    exit_flush_owner.store(::getpid());
    Ref flush(PyCFunction_New(&flush_at_exit_def, nullptr));
    if (!flush || !register_at_exit(flush.get())) return false;
    // _cleanup_scratch is registered with atexit here once the query side adds it.
    Ref cleanup(PyObject_GetAttrString(module, "_cleanup_scratch"));
    // The failed lookup leaves an exception set, which has to be cleared before reporting success,
    // or Python would see a result together with an error.
    if (!cleanup) {
      PyErr_Clear();
      return true;
    }
    // Python runs exit hooks last registered first, so the scratch cleanup runs before
    // flush_at_exit.
    return register_at_exit(cleanup.get());
  });
}

}  // namespace tavorine::py::table
