// The factory `tables.table`: argument conversion, lock options, the key and directory of
// a name, and the roads that make the native state of a new object.
#include <cmath>

#include <fmt/format.h>

#include "src/convert/convert.hpp"
#include "src/table/module.hpp"
#include "src/table/open.hpp"
#include "src/table/state.hpp"
#include "values/json.hpp"

namespace tavorine::py::table {

namespace {

// Stripped once from the start of a name by factory_body, with exact case and space: "Table:
// /data/a" becomes "/data/a".
constexpr std::string_view kTablePrefix = "Table: ";

// A Python exception met while converting a lock-options value becomes RuntimeError
// "{qualified class name}: {str(exception)}".
bool reraise_as_runtime() {
  // Fetching clears the error indicator, so the Python calls below can run, and hands over three
  // references that the Refs then own. A TypeError with the text "bad" ends as RuntimeError
  // "TypeError: bad". Failures while reading the name or text are cleared and leave the fallback
  // words.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  std::string class_name = "Exception";
  if (type != nullptr) {
    Ref qualname(PyObject_GetAttrString(type, "__qualname__"));
    std::string text;
    if (qualname && extract(qualname.get(), text)) class_name = text;
    PyErr_Clear();
  }
  std::string message = "<exception str() failed>";
  if (value != nullptr) {
    Ref str(PyObject_Str(value));
    std::string text;
    if (str && extract(str.get(), text)) message = text;
    PyErr_Clear();
  }
  raise(PyExc_RuntimeError, fmt::format("{}: {}", class_name, message));
  return false;
}

bool parse_mode_word(const std::string& word, LockMode& out) {
  if (auto mode = lockfile::parse_lock_mode(word)) {
    out = *mode;
    return true;
  }
  raise(PyExc_RuntimeError,
        fmt::format("'{}' is an unknown lock option; valid are "
                    "default,auto,autonoread,user,usernoread,permanent,permanentwait",
                    word));
  return false;
}

// Rounded up, clamped to 0..2^32-1; negative values and NaN give 0.
std::uint32_t interval_seconds(double value) {
  // NaN needs its own test because every comparison with it is false, and converting it or a too
  // large double to an integer is undefined. So 0.2 gives 1, 2.1 gives 3, and 1e12 stops at
  // 4294967295.
  if (std::isnan(value) || value <= 0) return 0;
  const double up = std::ceil(value);
  if (up >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(up);
}

}  // namespace

// Resets out first, so None and absent keys leave the defaults. On failure out may be half filled:
// a good "option" followed by a bad "interval" leaves the mode set, so callers must discard it.
bool parse_lockoptions(PyObject* value, LockOptions& out) {
  out = LockOptions{};
  if (value == nullptr || value == Py_None) return true;
  if (PyUnicode_Check(value)) {
    std::string word;
    if (!extract(value, word)) return reraise_as_runtime();
    return parse_mode_word(word, out.mode);
  }
  if (!PyDict_Check(value)) {
    raise(PyExc_RuntimeError, "lockoptions must be a string or a dict");
    return false;
  }
  // Keys are read in this order; other keys are ignored.
  const auto option = convert::dict_item(value, "option");
  // Two levels are tested: an empty outer result is a failed lookup and ends the parse, while an
  // empty inner one is an absent key.
  if (!option) return false;
  if (*option) {
    std::string word;
    if (!extract(option->get(), word)) return reraise_as_runtime();
    if (!parse_mode_word(word, out.mode)) return false;
  }
  const auto interval = convert::dict_item(value, "interval");
  if (!interval) return false;
  if (*interval) {
    double seconds = 0;
    if (!extract(interval->get(), seconds)) return reraise_as_runtime();
    out.interval = interval_seconds(seconds);
  }
  const auto maxwait = convert::dict_item(value, "maxwait");
  if (!maxwait) return false;
  if (*maxwait) {
    // Extracted directly as an unsigned 32-bit integer, without the rounding and clamping that
    // interval gets.
    std::uint32_t wait = 0;
    if (!extract(maxwait->get(), wait)) return reraise_as_runtime();
    out.maxwait = wait;
  }
  return true;
}

// Splits at the first "::". If absolute_dir turns "ms" into "/data/ms", then "ms::ANTENNA" has its
// split at 2 and gets the path "/data/ms::ANTENNA", with dir_of_path finding the directory. In
// "a::b::c" the part after the parent is "b::c".
TableKey table_key(std::string_view text) {
  TableKey key;
  const auto split = text.find("::");
  if (split == std::string_view::npos) {
    key.path = tavorine::table::absolute_dir(text);
    key.dir = key.path;
    return key;
  }
  const std::string parent = tavorine::table::absolute_dir(text.substr(0, split));
  const std::string_view sub = text.substr(split + 2);
  key.path = fmt::format("{}::{}", parent, sub);
  key.dir = dir_of_path(key.path);
  return key;
}

std::unique_ptr<Native> open_or_create(const OpenRequest& request) {
  const TableKey key = table_key(request.name);
  // A description sends the request to write_roads even when readonly was given, since creating a
  // table has to write.
  if (request.desc || request.writable) {
    return write_roads(request, key);
  }
  // Road 2: a reader of its own, after pending edits of this process reached the disk.
  flush_registered_writer(key.dir);
  auto table = open_engine_detached(key.dir, true, request.options);
  if (!table) return nullptr;
  auto native = std::make_unique<Native>();
  native->path = key.path;
  native->options = request.options;
  ReadOnlyInner inner;
  // Taken before the move on the next line, which leaves table null.
  inner.lock_file = table->lock_file();
  inner.table = std::move(table);
  native->inner = std::move(inner);
  return native;
}

PyObject* factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static constexpr Signature sig{
        "table()", {"name", "tabledesc", "nrow", "dminfo", "readonly", "_ack", "lockoptions"}, 1, true, true};
    PyObject* argv[7];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    std::int64_t nrow = 0;
    bool readonly = false, ack = true;
    if (!arg_opt(argv[2], "nrow", nrow) || !arg_opt(argv[4], "readonly", readonly) ||
        !arg_opt(argv[5], "_ack", ack)) {
      return nullptr;
    }
    return factory_body(argv[0], argv[1], nrow, argv[3], readonly, argv[6]);
  });
}

// Converts and checks the arguments before open_or_create runs, so a bad one creates no table.
// dminfo is looked at only together with a tabledesc.
PyObject* factory_body(PyObject* name, PyObject* tabledesc, std::int64_t nrow, PyObject* dminfo, bool readonly,
                       PyObject* lockoptions) {
  OpenRequest request;
  if (!convert::path_string(name, request.name)) return nullptr;
  if (request.name.starts_with(kTablePrefix)) request.name.erase(0, kTablePrefix.size());
  if (tabledesc != nullptr && tabledesc != Py_None) {
    if (!PyDict_Check(tabledesc)) return raise(PyExc_TypeError, "tabledesc must be a dict");
    // Taken as a record, not through its text form, so that keyword values keep their
    // types.
    auto record = convert::dict_to_table_record(tabledesc, {convert::ValueForm::Kind::Description, {}});
    if (!record) return nullptr;
    request.desc = std::move(*record);
    if (dminfo != nullptr && dminfo != Py_None) {
      request.dminfo = convert::dminfo_record(dminfo);
      if (!request.dminfo) return nullptr;
    }
  }
  if (!parse_lockoptions(lockoptions, request.options)) return nullptr;
  // A negative count becomes 0, where a plain cast would turn -1 into 18446744073709551615 rows.
  request.nrow = nrow > 0 ? static_cast<std::uint64_t>(nrow) : 0;
  request.writable = !readonly;
  auto native = open_or_create(request);
  if (!native) return nullptr;
  return new_table_object(std::move(native));
}

}  // namespace tavorine::py::table
