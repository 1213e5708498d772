// tableexists, tabledelete and tablecopy: whole table directories by path. They work on
// what is on disk: nothing is flushed and no table lock is taken.
#include <fmt/format.h>

#include <string>

#include "src/convert/convert.hpp"
#include "src/helpers/helpers.hpp"
#include "table/dminfo.hpp"
#include "table/paths.hpp"
#include "table/table.hpp"

namespace tavorine::py::helpers {

namespace {

// Only a missing table becomes ValueError; the other kinds of path error become RuntimeError. The
// result is null, so callers can return it directly.
PyObject* raise_path_error(const tavorine::table::PathError& error) {
  const bool missing = error.kind() == tavorine::table::PathError::Kind::Missing;
  return raise(missing ? PyExc_ValueError : PyExc_RuntimeError, error.message());
}

PyObject* tableexists(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"tableexists()", {"name"}, 1};
    PyObject* argv[1] = {};
    std::string path;
    if (!match_args(sig, args, nargs, kwnames, argv) || !convert::path_string(argv[0], path)) return nullptr;
    // A path without a table is an answer, not an error: it gives False.
    return PyBool_FromLong(tavorine::table::table_exists(path));
  });
}

PyObject* tabledelete(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"tabledelete()", {"tablename", "checksubtables", "ack"}, 1};
    PyObject* argv[3] = {};
    std::string path;
    // Both flags are converted before anything is removed, so a wrongly typed one leaves the
    // directory untouched. Their values are not read again.
    bool checksubtables = false;
    bool ack = true;
    if (!match_args(sig, args, nargs, kwnames, argv) || !convert::path_string(argv[0], path) ||
        (argv[1] && !arg(argv[1], "checksubtables", checksubtables)) || (argv[2] && !arg(argv[2], "ack", ack)))
      return nullptr;
    if (auto deleted = tavorine::table::delete_table(path); !deleted) return raise_path_error(deleted.error());
    Py_RETURN_NONE;
  });
}

// Checks the flags and leaves the paths and dminfo (slot 4, left out of the copy_flags call) to
// the shared tablecopy body. The flags are thus tested first: a bad deep is reported before a bad
// tablename.
PyObject* tablecopy_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"tablecopy()",
                                   {"tablename", "newtablename", "deep", "valuecopy", "dminfo", "_endian",
                                    "_memorytable", "_copynorows"},
                                   2};
    PyObject* argv[8] = {};
    // copy_flags writes this only when the argument was given, so the value here is the default.
    bool deep = false;
    if (!match_args(sig, args, nargs, kwnames, argv) || !copy_flags(argv[2], argv[3], argv[5], argv[6], argv[7], deep))
      return nullptr;
    return tablecopy(argv[0], argv[1], deep, argv[4]);
  });
}

template <auto Function>
constexpr PyCFunction fastcall() {
  // The cast hides the function's real parameters, so the METH_FASTCALL | METH_KEYWORDS flags in
  // the table are what makes the interpreter pass the right ones.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

PyMethodDef kPathFunctions[] = {
    {"tableexists", fastcall<tableexists>(), METH_FASTCALL | METH_KEYWORDS,
     "tableexists(name)\n--\n\nWhether the path name is a directory holding a table.dat file."},
    {"tabledelete", fastcall<tabledelete>(), METH_FASTCALL | METH_KEYWORDS,
     "tabledelete(tablename, checksubtables=False, ack=True)\n--\n\n"
     "Removes the table directory tablename and everything below it; checksubtables and ack must be\n"
     "bools and change nothing."},
    {"tablecopy", fastcall<tablecopy_function>(), METH_FASTCALL | METH_KEYWORDS,
     "tablecopy(tablename, newtablename, deep=False, valuecopy=False, dminfo=None, _endian='aipsrc', "
     "_memorytable=False, _copynorows=False)\n--\n\n"
     "Copies the table directory tablename as it is on disk to newtablename; deep also copies the\n"
     "subtables beside it, and dminfo (a dminfo dict) rebinds the copy's columns. valuecopy,\n"
     "_endian, _memorytable and _copynorows are checked and change nothing."},
};

}  // namespace

// What can be refused from the arguments is settled first: both paths, then the dminfo record.
// Only then does copy_table run, with rebind as the step it applies to the new copy.
PyObject* tablecopy(PyObject* source, PyObject* newtablename, bool deep, PyObject* dminfo) {
  std::string from;
  std::string to;
  if (!convert::path_string(source, from) || !convert::path_string(newtablename, to)) return nullptr;
  // A dminfo that cannot be applied is refused before anything is copied.
  std::optional<types::TableRecord> record;
  if (dminfo != nullptr && dminfo != Py_None) {
    record = convert::dminfo_record(dminfo);
    if (!record) return nullptr;
  }
  // The copy's columns are rebound before it takes its name, so that it is never seen
  // with the source's binding.
  const auto rebind = [&](const std::string& copy) -> Status<tavorine::table::PathError> {
    // Without a dminfo this reports success at once, and the copy keeps the source's binding.
    if (!record) return {};
    // copy is the path copy_table hands over while the table still lacks its final name, so the
    // error below names to, the path the caller asked for.
    auto applied = tavorine::table::apply_dminfo_in_place(copy, *record);
    if (applied) return {};
    return fail(tavorine::table::PathError::failed(
        fmt::format("tablecopy: applying dminfo to {}: {}", to, applied.error().message())));
  };
  if (auto copied = tavorine::table::copy_table(from, to, deep, rebind); !copied) return raise_path_error(copied.error());
  Py_RETURN_NONE;
}

// The first argument that fails stops the chain with false. deep is left alone when deep_arg is
// null, so the caller must initialise it.
bool copy_flags(PyObject* deep_arg, PyObject* valuecopy, PyObject* endian, PyObject* memorytable,
                PyObject* copynorows, bool& deep) {
  // One scratch variable serves three flags: each is converted for the type check and its value
  // dropped. _endian is read into word, and its text is not compared with anything.
  bool ignored = false;
  std::string word;
  return (!deep_arg || arg(deep_arg, "deep", deep)) && (!valuecopy || arg(valuecopy, "valuecopy", ignored)) &&
         (!endian || arg(endian, "_endian", word)) && (!memorytable || arg(memorytable, "_memorytable", ignored)) &&
         (!copynorows || arg(copynorows, "_copynorows", ignored));
}

std::span<PyMethodDef> path_functions() { return kPathFunctions; }

}  // namespace tavorine::py::helpers
