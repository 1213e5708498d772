// Keyword writes from Python: putkeyword(s), putcolkeyword(s), removekeyword and
// removecolkeyword. Each change goes straight into the description of the directory's
// shared writer state, so every object of the path sees it at once; the next flush
// writes it into table.dat.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "src/table/put.hpp"

namespace tavorine::py::table {

namespace {

using types::RecordValue;

// Sets keywords of the table (no column) or of the column `column_name` (found at
// `column`), converted beforehand.
PyObject* store_keywords(Native& native, std::optional<std::size_t> column, std::string_view column_name,
                         std::vector<std::pair<std::string, RecordValue>> keywords) {
  // Lock order is the object's inner_mu first and the state's mu second, as the other methods that
  // need both take them; reversing it in one place could deadlock. The state's mutex lives in the
  // state itself, so it can be locked only once guarded_state has returned one.
  auto inner = lock_detached(native.inner_mu);
  auto state = guarded_state(native);
  if (!state) return nullptr;
  auto locked = lock_detached(state->mu);
  auto& store = *state->store;
  if (column) {
    // The index was looked up before these locks were held, so the columns may have changed since.
    // The pair of old index and name is checked against the present columns, and the index
    // returned replaces the old one. A failure here comes before the first keyword is set, so
    // nothing is half done.
    const auto now = column_again(state->store->desc.columns, {*column, column_name});
    if (!now) return raise_failure(now.error());
    column = *now;
  }
  for (auto& [name, value] : keywords) {
    if (!column) {
      store.putkeyword(name, std::move(value));
    } else {
      // This branch edits the column's keyword set directly instead of going through a store
      // method, so it has to pass the value through relativize_subtables with the store's own
      // directory and raise desc_changed itself.
      store.desc.columns[*column].keywords.set(name, tavorine::table::relativize_subtables(std::move(value), store.dir));
      store.desc_changed = true;
    }
  }
  // Called once for the whole batch and still under both locks, so another thread that takes the
  // state's mutex sees either none of the keywords or all of them, already marked as edited.
  state->mark_edited();
  Py_RETURN_NONE;
}

// Sets one keyword. The value is converted before any lock is taken, so an
// unconvertible value is reported before the guard.
PyObject* put_one(Native& native, std::optional<std::size_t> column, std::string_view column_name,
                  const std::string& name, PyObject* value) {
  auto converted = keyword_value(value, name, column_name);
  if (!converted) return nullptr;
  std::vector<std::pair<std::string, RecordValue>> keywords;
  // A list of one lets the single and the bulk calls share store_keywords, with its locking and
  // column check.
  keywords.emplace_back(name, std::move(*converted));
  return store_keywords(native, column, column_name, std::move(keywords));
}

// Sets every item of the dict, in dict order. Every value is converted before the first
// is set: a value that has no stored form leaves the keywords as they were.
PyObject* put_all(Native& native, PyObject* dict, const std::string* column_name) {
  // PyDict_Items builds a new list that owns its pairs, so the loop below stays valid even if the
  // dict changes while a value is being converted.
  Ref items(PyDict_Items(dict));
  if (!items) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  // An empty dict ends the call before the column is looked up: putcolkeywords with {} returns
  // None from here even for a column name that does not exist, and the state is not marked as
  // edited.
  if (n == 0) Py_RETURN_NONE;
  std::optional<std::size_t> column;
  if (column_name != nullptr) {
    // Looked up ahead of the conversions, so an unknown column is reported before a value that
    // cannot be converted.
    column = col_index(native, *column_name);
    if (!column) return nullptr;
  }
  std::vector<std::pair<std::string, RecordValue>> keywords;
  keywords.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::string key;
    // Key and value are borrowed from the pair, which `items` keeps alive. A key that cannot be
    // extracted as a string ends the call while the converted values are still only in the local
    // list.
    if (!extract(PyTuple_GET_ITEM(pair, 0), key)) return nullptr;
    auto converted = keyword_value(PyTuple_GET_ITEM(pair, 1), key, column_name != nullptr ? *column_name : "");
    if (!converted) return nullptr;
    keywords.emplace_back(std::move(key), std::move(*converted));
  }
  return store_keywords(native, column, column_name != nullptr ? std::string_view(*column_name) : std::string_view(),
                        std::move(keywords));
}

// Dict subclasses pass, but other mappings are refused with a TypeError. put_all relies on this
// check, since PyDict_Items works on real dicts only.
bool dict_arg(PyObject* o, const char* name) {
  if (PyDict_Check(o)) return true;
  raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'PyDict'", name, type_name(o)));
  return false;
}

}  // namespace

PyObject* m_putkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putkeyword()", {"name", "value"}, 2};
    PyObject* argv[2];
    std::string name;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "name", name)) return nullptr;
    // No column index means the table's own keywords; the empty column name then serves only as a
    // placeholder.
    return put_one(native, std::nullopt, {}, name, argv[1]);
  });
}

PyObject* m_putkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putkeywords()", {"dict"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kwnames, argv) || !dict_arg(argv[0], "dict")) return nullptr;
    return put_all(native, argv[0], nullptr);
  });
}

PyObject* m_putcolkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putcolkeyword()", {"column", "name", "value"}, 3};
    PyObject* argv[3];
    std::string column_name, name;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", column_name) ||
        !arg(argv[1], "name", name)) {
      return nullptr;
    }
    // This index is only provisional: no lock is held between here and store_keywords, which
    // checks it again by name.
    const auto column = col_index(native, column_name);
    if (!column) return nullptr;
    return put_one(native, column, column_name, name, argv[2]);
  });
}

PyObject* m_putcolkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putcolkeywords()", {"column", "dict"}, 2};
    PyObject* argv[2];
    std::string column_name;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", column_name) ||
        !dict_arg(argv[1], "dict")) {
      return nullptr;
    }
    // The column is left for put_all to look up, because it does so only when the dict has items.
    return put_all(native, argv[1], &column_name);
  });
}

PyObject* m_removekeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.removekeyword()", {"name"}, 1};
    PyObject* argv[1];
    std::string name;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "name", name)) return nullptr;
    auto inner = lock_detached(native.inner_mu);
    auto state = guarded_state(native);
    if (!state) return nullptr;
    auto locked = lock_detached(state->mu);
    state->store->desc.keywords.remove(name);
    state->mark_edited();
    Py_RETURN_NONE;
  });
}

PyObject* m_removecolkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.removecolkeyword()", {"column", "name"}, 2};
    PyObject* argv[2];
    std::string column_name, name;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", column_name) ||
        !arg(argv[1], "name", name)) {
      return nullptr;
    }
    const auto column = col_index(native, column_name);
    if (!column) return nullptr;
    auto inner = lock_detached(native.inner_mu);
    auto state = guarded_state(native);
    if (!state) return nullptr;
    auto locked = lock_detached(state->mu);
    // Same recheck as in store_keywords: the index from col_index predates the locks and must not
    // be used to address a column without it.
    const auto now = column_again(state->store->desc.columns, {*column, column_name});
    if (!now) return raise_failure(now.error());
    // A failed removal is raised as an engine error and returns before mark_edited, so this call
    // does not mark the state as edited for it.
    if (auto removed = state->store->removecolkeyword(*now, name); !removed) return raise_engine(removed.error());
    state->mark_edited();
    Py_RETURN_NONE;
  });
}

}  // namespace tavorine::py::table
