// A test-only extension module (built beside tavorine, never installed) for the raw read
// road: it writes the comparison and benchmark tables, opens tables with the engine and
// reads columns through the raw road and through the engine's cell reads, so that the
// two can be compared from Python before and apart from the table class.
//
//   h = open(path) | reference(h, rows)     engine tables (capsules)
//   getcol(h, column, start=0, nrow=-1)     raw road: a new array, or None when declined
//   fill(h, column, buf, start=0, nrow=-1)  raw road into buf: True, or False when declined
//   merged(h, column, start=0, nrow=-1)     engine getcol, converted as the merged road does
//   make_table(dir, big_endian)             the comparison table
//   make_mismatched(dir)                    array cells of other sizes than described
//   make_bench(dir, big_endian, kind, nrow, ncolumns=1)   kind "scalars" or "tiled"
#include <algorithm>
#include <memory>
#include <string>

#include "raw_fixture.hpp"
#include "src/convert/callframe.hpp"
#include "src/convert/convert.hpp"
#include "src/table/raw_read.hpp"

namespace {

using tavorine::py::arg;
using tavorine::py::arg_opt;
using tavorine::py::boundary;
using tavorine::py::match_args;
using tavorine::py::raise;
using tavorine::py::Ref;
using tavorine::py::Signature;
using EngineTable = tavorine::table::Table;
using Shared = std::shared_ptr<const EngineTable>;

// A capsule keeps this pointer rather than a copy of the text, so it needs static storage.
// Creation, lookup and destruction must all pass the same name, because PyCapsule_GetPointer
// refuses a capsule whose name differs.
constexpr const char* kCapsule = "tavorine.raw_hooks.table";

// Runs when Python drops the last reference to a handle. It deletes the heap-held shared_ptr,
// which gives up one share of the table; the table itself goes only with its last owner.
void free_capsule(PyObject* capsule) {
  delete static_cast<Shared*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// Puts the shared_ptr itself on the heap, since a capsule can carry only a raw pointer. From then
// on the capsule owns it and free_capsule releases it.
PyObject* wrap(Shared table) {
  auto* owned = new Shared(std::move(table));
  PyObject* capsule = PyCapsule_New(owned, kCapsule, free_capsule);
  // Without a capsule no destructor will ever run, so the holder is freed here. The null result
  // goes back to Python with the error PyCapsule_New set.
  if (capsule == nullptr) delete owned;
  return capsule;
}

// The result is borrowed from the capsule and valid only while that lives. For an object that is
// not a capsule of this name it is null with a Python exception already set, so callers just
// return.
const Shared* unwrap(PyObject* o) {
  return static_cast<const Shared*>(PyCapsule_GetPointer(o, kCapsule));
}

// The handle, column index and row range of a read; rows default to the rest of the table.
struct ReadArgs {
  // Borrowed from the handle argument, which the caller keeps alive for the length of the call.
  const Shared* table = nullptr;
  std::size_t column = 0;
  std::uint64_t start = 0;
  std::uint64_t nrow = 0;
};

// Shared by getcol, fill and merged, so that equal arguments select the same column and rows on
// both roads and their results can be compared. On false the caller returns null at once.
bool read_args(PyObject* handle, PyObject* column, PyObject* start, PyObject* nrow, ReadArgs& out) {
  std::string name;
  std::int64_t first = 0, count = -1;
  out.table = unwrap(handle);
  if (out.table == nullptr || !arg(column, "column", name) || !arg_opt(start, "start", first) ||
      !arg_opt(nrow, "nrow", count)) {
    return false;
  }
  // Held in a local so that the iterators below all belong to one container that outlives the
  // search.
  const auto names = (*out.table)->colnames();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) {
    raise(PyExc_KeyError, name);
    return false;
  }
  out.column = static_cast<std::size_t>(it - names.begin());
  // A negative start is raised to 0 before the cast; -5 cast directly would become a huge unsigned
  // row number.
  out.start = static_cast<std::uint64_t>(std::max<std::int64_t>(first, 0));
  const std::uint64_t rows = (*out.table)->nrow();
  // With 10 rows and no count, start 4 gives 6 rows, and start 12 gives 0 where the unsigned
  // subtraction would wrap. A count of 0 or more is passed on as given, even if it reaches past
  // the last row.
  out.nrow = count >= 0 ? static_cast<std::uint64_t>(count) : (out.start < rows ? rows - out.start : 0);
  return true;
}

PyObject* h_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"open()", {"path"}, 1};
    PyObject* argv[1];
    std::string path;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "path", path)) return nullptr;
    auto table = EngineTable::open(path, true);
    if (!table) return raise(PyExc_RuntimeError, table.error().message());
    return wrap(std::make_shared<const EngineTable>(std::move(*table)));
  });
}

// The result is a handle of the same kind as one from open, so the reading functions take it
// unchanged.
PyObject* h_reference(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"reference()", {"table", "rows"}, 2};
    PyObject* argv[2];
    std::vector<std::int64_t> rows;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[1], "rows", rows)) return nullptr;
    const Shared* source = unwrap(argv[0]);
    if (source == nullptr) return nullptr;
    return wrap(std::make_shared<const EngineTable>(
        EngineTable::reference(*source, std::vector<std::uint64_t>(rows.begin(), rows.end()))));
  });
}

PyObject* h_getcol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    // The closing 2 is the number of arguments without a default: table and column.
    static constexpr Signature sig{"getcol()", {"table", "column", "start", "nrow"}, 2};
    PyObject* argv[4];
    ReadArgs r;
    if (!match_args(sig, args, nargs, kw, argv) || !read_args(argv[0], argv[1], argv[2], argv[3], r)) return nullptr;
    // The result has two layers: an empty outer one is an error, and an empty inner one means the
    // raw road declined the read, which is no error and becomes None.
    auto array = tavorine::py::table_raw::try_getcol_raw(*r.table, r.column, r.start, r.nrow);
    if (!array) return nullptr;
    if (!*array) Py_RETURN_NONE;
    // Gives the array's reference to the caller, so the local wrapper does not drop it on return.
    return (*array)->release();
  });
}

PyObject* h_fill(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"fill()", {"table", "column", "buf", "start", "nrow"}, 3};
    PyObject* argv[5];
    ReadArgs r;
    // The buffer sits at index 2, so start and nrow are at 3 and 4 here, one further on than in
    // getcol.
    if (!match_args(sig, args, nargs, kw, argv) || !read_args(argv[0], argv[1], argv[3], argv[4], r)) return nullptr;
    auto filled = tavorine::py::table_raw::try_fill_raw(*r.table, r.column, r.start, r.nrow, argv[2]);
    if (!filled) return nullptr;
    // Reached without an error only; the value tells whether the raw road filled the buffer or
    // declined.
    return PyBool_FromLong(*filled);
  });
}

PyObject* h_merged(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"merged()", {"table", "column", "start", "nrow"}, 2};
    PyObject* argv[4];
    ReadArgs r;
    if (!match_args(sig, args, nargs, kw, argv) || !read_args(argv[0], argv[1], argv[2], argv[3], r)) return nullptr;
    auto cells = (*r.table)->getcol(r.column, r.start, r.nrow);
    if (!cells) return raise(PyExc_RuntimeError, cells.error().message());
    return tavorine::py::convert::cells_to_python(*cells);
  });
}

PyObject* h_make_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"make_table()", {"dir", "big_endian"}, 2};
    PyObject* argv[2];
    std::string dir;
    bool big = false;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "dir", dir) || !arg(argv[1], "big_endian", big)) {
      return nullptr;
    }
    tavorine::testing::raw_comparison_table(big).write(dir);
    Py_RETURN_NONE;
  });
}

PyObject* h_make_mismatched(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"make_mismatched()", {"dir"}, 1};
    PyObject* argv[1];
    std::string dir;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "dir", dir)) return nullptr;
    tavorine::testing::raw_mismatched_cells_table().write(dir);
    Py_RETURN_NONE;
  });
}

PyObject* h_make_bench(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"make_bench()", {"dir", "big_endian", "kind", "nrow", "ncolumns"}, 4};
    PyObject* argv[5];
    std::string dir, kind;
    bool big = false;
    std::uint64_t nrow = 0;
    std::int32_t ncolumns = 1;
    if (!match_args(sig, args, nargs, kw, argv) || !arg(argv[0], "dir", dir) || !arg(argv[1], "big_endian", big) ||
        !arg(argv[2], "kind", kind) || !arg(argv[3], "nrow", nrow) || !arg_opt(argv[4], "ncolumns", ncolumns)) {
      return nullptr;
    }
    if (kind == "scalars") {
      tavorine::testing::raw_bench_scalars(big, nrow, ncolumns).write(dir);
    } else if (kind == "tiled") {
      tavorine::testing::raw_bench_tiled(big, nrow).write(dir);
    } else {
      // An unknown kind is refused before any table is built or written.
      return raise(PyExc_ValueError, "kind must be \"scalars\" or \"tiled\"");
    }
    Py_RETURN_NONE;
  });
}

// These functions take four parameters, while PyCFunction takes two. The flags tell the
// interpreter the real signature and must agree with it; the step through void (*)() keeps
// compilers from warning about the mismatched cast.
#define HOOK(name, fn) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}
PyMethodDef kHooks[] = {
    HOOK("open", h_open),
    HOOK("reference", h_reference),
    HOOK("getcol", h_getcol),
    HOOK("fill", h_fill),
    HOOK("merged", h_merged),
    HOOK("make_table", h_make_table),
    HOOK("make_mismatched", h_make_mismatched),
    HOOK("make_bench", h_make_bench),
    {nullptr, nullptr, 0, nullptr},
};
#undef HOOK

// The -1 says that the module has no per-module state and does not support being set up separately
// in sub-interpreters.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tavorine_raw_hooks", "", -1, kHooks,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The import system looks this symbol up by name: PyInit_ followed by the module name, whose own
// leading underscore makes the double one.
PyMODINIT_FUNC PyInit__tavorine_raw_hooks(void) {
  PyObject* module = PyModule_Create(&kDef);
  // Py_CLEAR also sets module to null, so a failure here makes the import fail instead of
  // returning a released object.
  if (module != nullptr && !tavorine::py::declare_gil_free(module)) Py_CLEAR(module);
  return module;
}
