// Cell writes from Python: the write guard, the cell check, the store of converted cells
// (put_convert.cpp turns Python and NumPy values into them), and the methods putcell,
// putcol, putcolnp, putvarcol and store_col_len.
//
// Every stored cell lands in the directory's shared writer state and stays pending until
// a flush. Conversions run with the interpreter attached and no lock held; the column
// form then stores all its cells under one acquisition of the writer state's mutex with
// the interpreter released.
#include "src/table/put.hpp"
#include "src/table/put_convert.hpp"

#include <algorithm>
#include <complex>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "src/convert/numpy_api.hpp"
#include "values/flag_bits.hpp"
#include "src/table/rows.hpp"

namespace tavorine::py::table {

using convert::list_item;
using convert::py_error;
using convert::PyResult;
using tabledesc::ColumnDesc;
using types::ArrayValue;
using types::BoolElem;
using types::DataType;
using types::RecordValue;
using types::TablePath;
using types::ValueKind;

namespace {

constexpr std::string_view kNotWritable = "table is not writable";
constexpr std::string_view kReferenceReadOnly =
    "this is a reference table (a query()/sort() result): tavorine does not route writes through its row "
    "order yet, so it is read-only \xe2\x80\x94 write through the source table instead";

constexpr std::string_view kSelectedCopyReadOnly =
    "this is a copy of the selected rows (a selection of stored columns): writes to it would never reach "
    "the source table, so it is read-only \xe2\x80\x94 write through the source table instead";

bool record_fits_column(const ColumnDesc& column, const RecordValue& value) {
  if (column.is_record()) return value.kind() == ValueKind::Record;
  const auto wanted = scalar_kind(column.data_type);
  if (!wanted) return false;
  if (!column.is_array()) return value.kind() == *wanted;
  const auto* array = value.get_if<ArrayValue>();
  return array != nullptr && types::element_data_type(array->data.kind()) == column.data_type;
}

// The column's fixed shape in NumPy order, negative extents as 0.
std::vector<std::uint64_t> fixed_shape_np(const ColumnDesc& column) {
  std::vector<std::uint64_t> shape;
  if (!column.shape) return shape;
  for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
    shape.push_back(*it < 0 ? 0 : static_cast<std::uint64_t>(*it));
  }
  return shape;
}

ReadFailure engine_write_failure(const tavorine::table::WriteTableError& error) {
  return ReadFailure{PyExc_RuntimeError, error.message()};
}

// ---------------------------------------------------------------------------------------
// The dict forms

// A row key: "r" and a decimal number, optionally signed with a plus. With
// `strip_all`, every leading r is removed (the getvarcol form); otherwise exactly one r,
// and keys without it are skipped (nothing returned, no error).
PyResult<std::optional<std::uint64_t>> parse_row_key(PyObject* key, bool strip_all) {
  std::string text;
  if (!extract(key, text)) return py_error();
  std::string_view rest = text;
  if (strip_all) {
    while (!rest.empty() && rest.front() == 'r') rest.remove_prefix(1);
  } else {
    if (rest.empty() || rest.front() != 'r') return std::optional<std::uint64_t>();
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::uint64_t number = 0;
  bool ok = !rest.empty();
  for (const char c : rest) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(number, 10u, &number) ||
        __builtin_add_overflow(number, static_cast<std::uint64_t>(c - '0'), &number)) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    raise(PyExc_ValueError, fmt::format("bad row key {}", text));
    return py_error();
  }
  return std::optional(number);
}

// The (row number, value) pairs of a row dict, sorted stably by number.
PyResult<std::vector<std::pair<std::uint64_t, Ref>>> row_entries(PyObject* dict, bool strip_all) {
  Ref items(PyDict_Items(dict));  // a snapshot taken under the dict's own lock
  if (!items) return py_error();
  std::vector<std::pair<std::uint64_t, Ref>> entries;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  entries.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    auto number = TV_TRY(parse_row_key(PyTuple_GET_ITEM(pair, 0), strip_all));
    if (number) entries.emplace_back(*number, Ref::borrowed(PyTuple_GET_ITEM(pair, 1)));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Stores each entry's value as one cell at startrow + number - base.
PyObject* put_entries(Native& native, std::size_t column, std::string_view name,
                      const std::vector<std::pair<std::uint64_t, Ref>>& entries, std::uint64_t startrow,
                      std::uint64_t base) {
  const ColumnFacts facts = column_facts(native, column);
  // Every entry is converted before the first is stored: a value that does not convert
  // leaves the table as it was.
  std::vector<std::pair<std::uint64_t, RecordValue>> cells;
  cells.reserve(entries.size());
  for (const auto& [number, value] : entries) {
    const std::uint64_t row = saturating_add(startrow, number - base);
    auto cell = cell_of(value.get(), facts, row);
    if (!cell) return nullptr;
    cells.emplace_back(row, std::move(*cell));
  }
  if (!put_cells(native, column, name, std::move(cells))) return nullptr;
  Py_RETURN_NONE;
}

// The string array form of putcol: one cell per first-axis index.
PyObject* put_string_array(Native& native, std::size_t column, std::string_view name, PyObject* dict,
                           std::uint64_t startrow) {
  auto converted = convert::pyobject_to_record(dict);
  if (!converted) return nullptr;
  auto* array = converted->get_if<ArrayValue>();
  if (array == nullptr) {
    return raise(PyExc_TypeError, fmt::format("expected a string array dict, got {}", types::debug_text(*converted)));
  }
  auto* strings = std::get_if<std::vector<std::string>>(&array->data.storage());
  if (strings == nullptr) return raise(PyExc_TypeError, "expected string array data");
  if (array->shape.empty()) return raise(PyExc_ValueError, "string array dict has no shape");
  const std::uint64_t rows = array->shape[0];
  const std::vector<std::uint32_t> cell_shape(array->shape.begin() + 1, array->shape.end());
  std::uint64_t per = 1, needed = 0;
  bool overflow = false;
  for (const std::uint32_t extent : cell_shape) overflow |= __builtin_mul_overflow(per, std::uint64_t{extent}, &per);
  overflow |= __builtin_mul_overflow(rows, per, &needed);
  if (overflow || needed > strings->size()) {
    return raise(PyExc_ValueError, fmt::format("string array dict holds {} strings, its shape {} needs more",
                                               strings->size(), bracketed(array->shape)));
  }
  std::vector<std::pair<std::uint64_t, RecordValue>> cells;
  cells.reserve(static_cast<std::size_t>(rows));
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto first = strings->begin() + static_cast<std::ptrdiff_t>(i * per);
    ArrayValue cell{cell_shape, types::ArrayData(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(per)))};
    cells.emplace_back(saturating_add(startrow, i), RecordValue(std::move(cell)));
  }
  if (!put_cells(native, column, name, std::move(cells))) return nullptr;
  Py_RETURN_NONE;
}

PyResult<bool> has_key(PyObject* dict, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) return py_error();
  const int found = PyDict_Contains(dict, name.get());
  if (found < 0) return py_error();
  return found == 1;
}


// The body of putcol and putcolnp.
PyObject* putcol_body(const char* display, Native& native, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  const Signature sig{display, {"column", "value", "startrow", "nrow"}, 2};
  PyObject* argv[4];
  std::string name;
  std::int64_t startrow = 0, nrow = 0;
  if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
      !arg_opt(argv[2], "startrow", startrow) || !arg_opt(argv[3], "nrow", nrow)) {
    return nullptr;
  }
  const auto column = col_index(native, name);
  if (!column) return nullptr;
  PyObject* value = argv[1];
  std::uint64_t start = 0;
  if (!start_row(native, startrow, start)) return nullptr;
  if (PyDict_Check(value)) {
    auto shape = has_key(value, "shape");
    if (!shape) return nullptr;
    auto array = *shape ? has_key(value, "array") : PyResult<bool>(false);
    if (!array) return nullptr;
    if (*shape && *array) return put_string_array(native, *column, name, value, start);
    auto entries = row_entries(value, false);
    if (!entries) return nullptr;
    return put_entries(native, *column, name, *entries, start, 0);
  }
  std::uint64_t n = 0;
  if (!rows_to_put(value, nrow, n)) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    // A value without a length (a number, a 0-d array) is one cell of a scalar column;
    // an array column needs an array of cells.
    const ColumnFacts facts = column_facts(native, *column);
    if (facts.is_array) {
      (void)not_an_array(facts.name, value);
      return nullptr;
    }
    n = 1;
  }
  return put_column_form(native, *column, name, value, start, n);
}

}  // namespace

bool start_row(Native& native, std::int64_t startrow, std::uint64_t& start) {
  return resolve_row(startrow, startrow < 0 ? row_count(native) : 0, start);
}

bool rows_to_put(PyObject* value, std::int64_t nrow, std::uint64_t& rows) {
  if (nrow > 0) {
    rows = static_cast<std::uint64_t>(nrow);
    return true;
  }
  const Py_ssize_t length = PyObject_Length(value);
  if (length < 0) return false;
  rows = static_cast<std::uint64_t>(length);
  return true;
}

// ---------------------------------------------------------------------------------------
// The write guard and the one-cell store

std::shared_ptr<WriteState> guarded_state(Native& native) {
  if (native.selected_copy) {
    raise(PyExc_ValueError, kSelectedCopyReadOnly);
    return nullptr;
  }
  if (auto* w = std::get_if<WritableInner>(&native.inner)) return w->state.get();
  raise(PyExc_ValueError, native.reference ? kReferenceReadOnly : kNotWritable);
  return nullptr;
}

std::shared_ptr<WriteState> guarded_state_locked(Native& native) {
  auto inner = lock_detached(native.inner_mu);
  return guarded_state(native);
}

std::optional<ReadFailure> check_cell(const ColumnDesc& column, const RecordValue& value) {
  if (!record_fits_column(column, value)) {
    return ReadFailure{PyExc_TypeError,
                       fmt::format("putcol/putcell: {} cannot be stored in column {} (valueType {})",
                                   value_kind_text(value.kind()), column.name, column_type_text(column.data_type))};
  }
  const auto* array = value.get_if<ArrayValue>();
  if (array == nullptr || !column.shape) return std::nullopt;
  const auto fixed = fixed_shape_np(column);
  if (fixed.empty()) return std::nullopt;
  bool same = fixed.size() == array->shape.size();
  for (std::size_t i = 0; same && i < fixed.size(); ++i) same = fixed[i] == array->shape[i];
  if (same) return std::nullopt;
  return ReadFailure{PyExc_ValueError, fmt::format("putcol: cell shape {} does not match column {} fixed shape {}",
                                                   bracketed(array->shape), column.name, bracketed(fixed))};
}

std::optional<ReadFailure> store_cell(WriteState& state, std::size_t column, std::uint64_t row, RecordValue value) {
  auto& store = *state.store;
  if (column < store.desc.columns.size()) {
    if (auto refused = check_cell(store.desc.columns[column], value)) return refused;
  }
  if (auto stored = store.putcell(column, row, std::move(value)); !stored) return engine_write_failure(stored.error());
  state.mark_edited();
  return std::nullopt;
}

namespace {

// A cell checked against the column and brought to its exact form for the row, before
// anything of its call is buffered. REQUIRES: `state.mu` held.
std::optional<ReadFailure> prepare_cell(const tavorine::table::WritableTable& store, const ColumnDesc& desc,
                                        std::uint64_t row, RecordValue& cell) {
  if (row >= store.nrow) {
    return engine_write_failure(tavorine::table::WriteTableError::row_out_of_range(row, store.nrow));
  }
  if (auto refused = check_cell(desc, cell)) return refused;
  auto conformed = tavorine::table::conform_cell(desc, std::move(cell));
  if (!conformed) {
    return engine_write_failure(tavorine::table::WriteTableError::bad_cell(desc.name, conformed.error().message()));
  }
  cell = std::move(*conformed);
  return std::nullopt;
}

// The column's buffer of a store whose description has the column; nothing otherwise.
// REQUIRES: `state.mu` held.
const ColumnDesc* stored_column(const WriteState& state, std::size_t column) {
  const auto& store = *state.store;
  if (column >= store.desc.columns.size() || column >= store.cells.size()) return nullptr;
  return &store.desc.columns[column];
}

void mark_column_edited(WriteState& state, std::size_t column) {
  auto& store = *state.store;
  if (column < store.touched.size()) store.touched[column] = true;
  state.mark_edited();
}

// Stores cells at rows startrow, startrow + 1, ..., all or none: the whole row range and
// every cell are checked before the first is buffered. REQUIRES: `state.mu` held.
std::optional<ReadFailure> store_run(WriteState& state, std::size_t column, std::uint64_t startrow,
                                     std::vector<RecordValue>& cells) {
  auto& store = *state.store;
  if (cells.empty()) return std::nullopt;
  const ColumnDesc* desc = stored_column(state, column);
  if (desc == nullptr) return store_cell(state, column, startrow, std::move(cells[0]));  // the engine's refusal
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (auto refused = prepare_cell(store, *desc, saturating_add(startrow, i), cells[i])) return refused;
  }
  if (auto taken = store.take_cells(column, cells, [](const RecordValue& cell) -> const RecordValue& { return cell; });
      !taken) {
    return engine_write_failure(taken.error());
  }
  if (auto refused = settle_staged(state, column)) return refused;
  auto& buffer = store.cells[column];
  for (std::size_t i = 0; i < cells.size(); ++i) buffer.put(startrow + i, std::move(cells[i]));
  mark_column_edited(state, column);
  return std::nullopt;
}

}  // namespace

std::optional<ReadFailure> store_cells(WriteState& state, std::size_t column,
                                       std::vector<std::pair<std::uint64_t, RecordValue>>& cells) {
  auto& store = *state.store;
  if (cells.empty()) return std::nullopt;
  const ColumnDesc* desc = stored_column(state, column);
  if (desc == nullptr) return store_cell(state, column, cells[0].first, std::move(cells[0].second));
  for (auto& [row, cell] : cells) {
    if (auto refused = prepare_cell(store, *desc, row, cell)) return refused;
  }
  if (auto taken = store.take_cells(column, cells, [](const auto& entry) -> const RecordValue& { return entry.second; });
      !taken) {
    return engine_write_failure(taken.error());
  }
  if (auto refused = settle_staged(state, column)) return refused;
  auto& buffer = store.cells[column];
  for (auto& [row, cell] : cells) buffer.put(row, std::move(cell));
  mark_column_edited(state, column);
  return std::nullopt;
}

ReadFailure column_changed(std::string_view name) {
  return ReadFailure{PyExc_RuntimeError, fmt::format("column {} changed while its value was converted", name)};
}

bool put_cells(Native& native, std::size_t column, std::string_view name,
               std::vector<std::pair<std::uint64_t, RecordValue>> cells) {
  if (cells.empty()) return true;
  auto inner = lock_detached(native.inner_mu);
  auto state = guarded_state(native);
  if (!state) return false;
  auto locked = lock_detached(state->mu);
  const auto now = column_again(state->store->desc.columns, {column, name});
  if (!now) {
    raise_failure(now.error());
    return false;
  }
  if (auto refused = store_cells(*state, *now, cells)) {
    raise_failure(*refused);
    return false;
  }
  return true;
}

bool put_cell(Native& native, std::size_t column, std::string_view name, std::uint64_t row, RecordValue value) {
  auto inner = lock_detached(native.inner_mu);
  auto state = guarded_state(native);
  if (!state) return false;
  auto locked = lock_detached(state->mu);
  const auto now = column_again(state->store->desc.columns, {column, name});
  if (!now) {
    raise_failure(now.error());
    return false;
  }
  if (auto refused = store_cell(*state, *now, row, std::move(value))) {
    raise_failure(*refused);
    return false;
  }
  return true;
}


namespace {

// The bytes of a NumPy Boolean array read as flags (any byte other than zero is true),
// for building a vector of flags in one pass.
struct FlagReader {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = BoolElem;
  using difference_type = std::ptrdiff_t;
  using pointer = const BoolElem*;
  using reference = BoolElem;
  const std::uint8_t* at;
  BoolElem operator*() const { return BoolElem(*at != 0); }
  FlagReader& operator++() {
    ++at;
    return *this;
  }
  FlagReader operator++(int) { return FlagReader{at++}; }
  difference_type operator-(const FlagReader& other) const { return at - other.at; }
  bool operator==(const FlagReader& other) const = default;
};

// A C-ordered NumPy array that already holds the column's element type in this
// machine's byte order, as cells in its memory, not copied: cut as the general
// conversion cuts them (a scalar column takes every element, an array column one cell
// per index of the first axis, at most `nrow`). Nothing when the value takes the general
// conversion. The run refers to the array's memory while the array lives.
std::optional<pending::ElementRun> run_of(PyObject* value, const ColumnDesc& column, std::uint64_t nrow) {
  if (column.is_record() || numpy_api::ensure_if_imported() != 1 || !PyArray_Check(value)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  const auto dtype = numpy_api::native_dtype(column.data_type);
  const int ndim = PyArray_NDIM(array);
  if (!dtype || !numpy_api::array_has_dtype(value, *dtype) || !PyArray_IS_C_CONTIGUOUS(array) ||
      !PyArray_ISALIGNED(array) || ndim < (column.is_array() ? 2 : 1) || PyArray_SIZE(array) == 0) {
    return std::nullopt;
  }
  const auto kind = types::element_kind_of(column.data_type);
  if (!kind || *kind == types::ElementKind::String) return std::nullopt;
  pending::ElementRun run;
  pending::CellBlock& form = run.form;
  const npy_intp* dims = PyArray_DIMS(array);
  if (column.is_array()) {
    form.scalar = false;
    for (int d = 1; d < ndim; ++d) {
      if (dims[d] > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
      form.cell_shape.push_back(static_cast<std::uint32_t>(dims[d]));
    }
    form.rows = std::min(nrow, static_cast<std::uint64_t>(dims[0]));
  } else {
    form.rows = static_cast<std::uint64_t>(PyArray_SIZE(array));
  }
  form.data = types::empty_array_data(*kind);
  run.elements = PyArray_DATA(array);
  return run;
}

// The same cells as one block: the array's bytes copied once, no value per cell.
std::optional<pending::CellBlock> block_of(PyObject* value, const ColumnDesc& column, std::uint64_t nrow) {
  auto run = run_of(value, column, nrow);
  if (!run) return std::nullopt;
  Detached detached;
  if (run->form.data.kind() != types::ElementKind::Bool) return run->head(run->form.rows);
  pending::CellBlock& block = run->form;
  const std::uint64_t elements = block.rows * block.cell_size();
  const auto* bytes = static_cast<const std::uint8_t*>(run->elements);
  // Bytes of a Boolean array other than 0 and 1 are true. Array cells are held packed, as
  // they are stored: one pass over the array's bytes, and no copy of them a byte per flag
  // to be packed again at the flush.
  if (!block.scalar) {
    auto bits = std::make_shared<std::vector<std::uint8_t>>((elements + 7) / 8);
    flag_bits::pack_flags(bytes, elements, bits->data());
    return pending::CellBlock::of_flags(block.rows, std::move(block.cell_shape), std::move(bits));
  }
  // Scalar flags: the vector is built straight from the array's bytes, each made a flag as
  // it is placed: one pass rather than one clearing them and one writing them.
  block.data = types::ArrayData(std::vector<BoolElem>(FlagReader{bytes}, FlagReader{bytes + elements}));
  return std::move(block);
}

// A list or tuple of str put into a scalar String column, as one block of texts: their
// UTF-8 bytes copied once, no value per cell. Nothing when an item is not a str or has
// no UTF-8 form, or when the texts are too large for one block: those take the general
// conversion, which makes the same cells or raises its own error.
std::optional<pending::CellBlock> text_block_of(PyObject* value, const ColumnDesc& column) {
  if (column.data_type != DataType::String || column.is_array() || column.is_record()) return std::nullopt;
  if (is_ndarray(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 1) {
    // A str array's texts straight from its buffer.
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    const auto n = static_cast<std::uint64_t>(PyArray_SIZE(array));
    if (n == 0) return std::nullopt;
    if (PyArray_TYPE(array) == NPY_UNICODE && PyArray_ISNOTSWAPPED(array)) {
      // Converted in one pass over the buffer, through its stride (a reversed or stepped
      // view needs no contiguous copy), with the interpreter released as a numeric
      // array's copy is.
      numpy_api::ArrayBorrow borrow;
      if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Shared)) {
        PyErr_Clear();
        return std::nullopt;
      }
      const auto* units = static_cast<const std::uint8_t*>(PyArray_DATA(array));
      const auto width = static_cast<std::uint64_t>(PyArray_ITEMSIZE(array)) / sizeof(std::uint32_t);
      pending::TextCells texts;
      bool added = false;
      {
        Detached detached;
        added = texts.add_utf32(units, n, width, static_cast<std::int64_t>(PyArray_STRIDES(array)[0]));
      }
      if (!added) return std::nullopt;
      return pending::CellBlock::of_texts(std::move(texts));
    }
    // Room for texts of one byte a character, which most are; others grow the block.
    const std::uint64_t characters = static_cast<std::uint64_t>(PyArray_ITEMSIZE(array)) / 4 * n;
    pending::TextCells texts;
    texts.reserve(n, std::min(characters, pending::TextCells::kMaxBytes));
    if (!for_each_unicode_text(value, [&](std::string_view text) { return texts.add(text); }) || texts.size() != n) {
      return std::nullopt;
    }
    return pending::CellBlock::of_texts(std::move(texts));
  }
  const bool list = PyList_Check(value);
  if (!list && !PyTuple_Check(value)) return std::nullopt;
  const Py_ssize_t n = list ? PyList_Size(value) : PyTuple_GET_SIZE(value);
  if (n <= 0) return std::nullopt;
  // Each text's UTF-8 bytes in turn (stopping where `take` says no); false when an item
  // has none.
  auto each_text = [&](auto&& take) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = list ? list_item(value, i) : Ref::borrowed(PyTuple_GET_ITEM(value, i));
      if (!item || !PyUnicode_CheckExact(item.get())) return false;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      if (!take(std::string_view(text, static_cast<std::size_t>(size)))) return false;
    }
    return true;
  };
  // The bytes are counted first, so that the block is allocated once at its size.
  std::uint64_t bytes = 0;
  if (!each_text([&](std::string_view text) { return (bytes += text.size()) <= pending::TextCells::kMaxBytes; }))
    return std::nullopt;
  pending::TextCells texts;
  texts.reserve(static_cast<std::uint64_t>(n), bytes);
  // A list changed meanwhile (by another thread) takes the general conversion.
  if (!each_text([&](std::string_view text) { return texts.add(text); }) ||
      texts.size() != static_cast<std::uint64_t>(n))
    return std::nullopt;
  return pending::CellBlock::of_texts(std::move(texts));
}

// A numeric NumPy array brought to the column's element type and C order as the general
// conversion would bring it (the same cast, so the same values and errors), ready to be
// stored as a block; a null reference for values that take the general conversion.
PyResult<Ref> block_candidate(PyObject* value, const ColumnDesc& column, std::uint64_t first_row) {
  const auto target = column_np_name(column.data_type);
  if (!is_ndarray(value) || column.is_record() || !target) return Ref();
  Ref dtype;
  const auto kind = TV_TRY(dtype_kind(value, dtype));
  if (!kind || kind->size() != 1 || std::string_view("biufc").find((*kind)[0]) == std::string_view::npos) return Ref();
  const Placement at = placement_of(value, column.name, first_row, column.is_array(), false);
  Ref cast = TV_TRY(cast_to(Ref::borrowed(value), *target, &at));
  if (PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(cast.get()))) return cast;
  Ref ordered(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(reinterpret_cast<PyArrayObject*>(cast.get()))));
  if (!ordered) return py_error();
  return ordered;
}

// Stores a block (or a run of elements) at startrow as store_run stores its cells: the
// row checks, then the cell check of the first cell (every cell has its form), then the
// cells up to the end of the table. REQUIRES: `state.mu` held.
template <class Cells, class Put>
std::optional<ReadFailure> store_cells_of(WriteState& state, std::size_t column, std::uint64_t startrow,
                                          const pending::CellBlock& form, const Cells& first_cell, Put&& put) {
  auto& store = *state.store;
  if (form.rows == 0) return std::nullopt;
  if (column >= store.desc.columns.size()) return store_cell(state, column, startrow, first_cell().cell(0));  // the engine's refusal
  // The whole row range first: a block that runs past the end stores none of its rows.
  if (form.rows > store.nrow || startrow > store.nrow - form.rows) {
    const std::uint64_t past = std::max(startrow, store.nrow);
    return engine_write_failure(tavorine::table::WriteTableError::row_out_of_range(past, store.nrow));
  }
  if (auto refused = check_cell(store.desc.columns[column], first_cell().cell(0))) return refused;
  auto stored = put(store);
  state.mark_edited();
  if (!stored) return engine_write_failure(stored.error());
  return std::nullopt;
}

std::optional<ReadFailure> store_block(WriteState& state, std::size_t column, std::uint64_t startrow,
                                       pending::CellBlock block) {
  return store_cells_of(state, column, startrow, block, [&]() -> const pending::CellBlock& { return block; },
                        [&](auto& store) { return store.putblock(column, startrow, std::move(block)); });
}

// store_block for cells in the caller's memory, copied once into the pending cells.
std::optional<ReadFailure> store_elements(WriteState& state, std::size_t column, std::uint64_t startrow,
                                          pending::ElementRun run) {
  return store_cells_of(state, column, startrow, run.form, [&] { return run.head(1); },
                        [&](auto& store) { return store.putelements(column, startrow, std::move(run)); });
}

// Below this a column is buffered: a file of its own per putcol would cost more than the
// copy it saves.
constexpr std::uint64_t kStagedBytes = std::uint64_t{4} << 20;

// The bytes of a candidate array that could be staged (a scalar column's elements in this
// machine's byte order, the whole array from row 0, the rows asked for); none otherwise. The engine decides
// whether they are the table's rows.
std::optional<std::span<const std::uint8_t>> staged_bytes(PyObject* candidate, const ColumnDesc& column,
                                                          std::uint64_t startrow, std::uint64_t nrow) {
  if (startrow != 0 || column.is_array() || column.is_record() || numpy_api::ensure_if_imported() != 1 ||
      !PyArray_Check(candidate)) {
    return std::nullopt;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(candidate);
  const auto dtype = numpy_api::native_dtype(column.data_type);
  if (!dtype || !numpy_api::array_has_dtype(candidate, *dtype) || !PyArray_IS_C_CONTIGUOUS(array) ||
      !PyArray_ISALIGNED(array) || PyArray_NDIM(array) != 1 || static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != nrow) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(PyArray_NBYTES(array));
  if (size < kStagedBytes) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(PyArray_DATA(array)), size);
}

// A whole scalar column put into a table with no other edits is written from the array's
// memory into a staged file that the next flush puts in place: no pending copy. True when
// it was; false (nothing changed, no error set) when the cells are to be buffered instead.
bool put_staged(Native& native, std::size_t column, PyObject* candidate, const ColumnDesc& target,
                std::uint64_t startrow, std::uint64_t nrow) {
  const auto bytes = staged_bytes(candidate, target, startrow, nrow);
  if (!bytes) return false;
  auto state = guarded_state_locked(native);
  if (!state) {
    PyErr_Clear();  // the buffered road raises it again
    return false;
  }
  // The array stays referenced by the caller while the interpreter is released.
  Detached detached;
  std::lock_guard locked(state->mu);
  // A column changed meanwhile takes the buffered road, which finds it again.
  const auto& columns = state->store->desc.columns;
  if (column >= columns.size() || columns[column].name != target.name || !tabledesc::same_cells(columns[column], target)) {
    return false;
  }
  return stage_column(*state, column, *bytes);
}

}  // namespace

std::optional<ReadFailure> store_cell_block(WriteState& state, std::size_t column, std::uint64_t startrow,
                                            pending::CellBlock block) {
  return store_block(state, column, startrow, std::move(block));
}

PyObject* put_column_form(Native& native, std::size_t column, std::string_view name, PyObject* value,
                          std::uint64_t startrow, std::uint64_t nrow) {
  ColumnRef found{column, name};
  auto copied = column_desc(native, found);
  column = found.index;
  const ColumnDesc* target = copied ? &*copied : nullptr;
  // A numeric array or a list of texts goes in whole as a block; anything else is
  // converted cell by cell.
  // A numeric array of another element kind than Bool is copied only once the table's
  // lock is held, so that a piece that follows the one before goes into the room left
  // after it.
  std::optional<pending::CellBlock> block;
  std::optional<pending::ElementRun> run;
  Ref candidate;
  if (target != nullptr) {
    auto cast = block_candidate(value, *target, startrow);
    if (!cast) return nullptr;
    candidate = std::move(*cast);
    if (candidate && put_staged(native, column, candidate.get(), *target, startrow, nrow)) Py_RETURN_NONE;
    if (candidate) run = run_of(candidate.get(), *target, nrow);
    if (run && run->form.data.kind() == types::ElementKind::Bool) {
      run.reset();
      block = block_of(candidate.get(), *target, nrow);
    }
    if (!run && !block) block = text_block_of(value, *target);
  }
  std::vector<RecordValue> cells;
  if (!run && !block) {
    const ColumnFacts facts = target != nullptr ? ColumnFacts{target->data_type, target->is_array(), target->name}
                                                : ColumnFacts{};
    auto converted = cells_of(value, facts, startrow, nrow, false);
    if (!converted) return nullptr;
    cells = std::move(*converted);
  }
  auto state = guarded_state_locked(native);
  if (!state) return nullptr;
  std::optional<ReadFailure> failure;
  {
    Detached detached;
    std::lock_guard locked(state->mu);
    auto now = column_again(state->store->desc.columns, {column, name});
    if (now && target != nullptr && !tabledesc::same_cells(state->store->desc.columns[*now], *target)) {
      now = fail(column_changed(name));
    }
    if (!now) {
      failure = now.error();
    } else {
      failure = run     ? store_elements(*state, *now, startrow, std::move(*run))
                : block ? store_block(*state, *now, startrow, std::move(*block))
                        : store_run(*state, *now, startrow, cells);
    }
    // The cells are freed here, away from the interpreter.
    block.reset();
    cells.clear();
    cells.shrink_to_fit();
  }
  if (failure) return raise_failure(*failure);
  Py_RETURN_NONE;
}

PyResult<RecordValue> keyword_value(PyObject* value, std::string_view name, std::string_view column) {
  const int is_table = PyObject_IsInstance(value, table_type());
  if (is_table < 0) return py_error();
  if (is_table == 1) {
    Ref table_name(PyObject_CallMethod(value, "name", nullptr));
    if (!table_name) return py_error();
    Ref text(PyObject_Str(table_name.get()));
    if (!text) return py_error();
    std::string path;
    if (!extract(text.get(), path)) return py_error();
    return RecordValue(TablePath{std::move(path)});
  }
  auto converted = TV_TRY(convert::pyobject_to_record(value, {convert::ValueForm::Kind::Keyword, name, column}));
  if (const auto* text = converted.get_if<std::string>(); text != nullptr && text->starts_with("Table:")) {
    std::string_view rest = std::string_view(*text).substr(6);
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = rest.find_first_not_of(kSpace);
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first, rest.find_last_not_of(kSpace) - first + 1);
    return RecordValue(TablePath{std::string(rest)});
  }
  return converted;
}

PyObject* row_out_of_range(std::int64_t row, std::uint64_t nrow) {
  return raise(PyExc_ValueError, fmt::format("row {} is out of range (table has {} rows)", row, nrow));
}

// ---------------------------------------------------------------------------------------
// Methods

PyObject* m_putcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) { return putcol_body("table.putcol()", native, args, nargs, kwnames); });
}

PyObject* m_putcolnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) { return putcol_body("table.putcolnp()", native, args, nargs, kwnames); });
}

PyObject* m_putvarcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putvarcol()", {"column", "rows", "startrow", "nrow"}, 2};
    PyObject* argv[4];
    std::string name;
    std::int64_t startrow = 0, nrow = -1;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
        !arg_opt(argv[2], "startrow", startrow) || !arg_opt(argv[3], "nrow", nrow)) {
      return nullptr;
    }
    if (!PyDict_Check(argv[1])) {
      return raise(PyExc_TypeError, fmt::format("argument 'rows': '{}' object cannot be converted to 'PyDict'",
                                                type_name(argv[1])));
    }
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    auto entries = row_entries(argv[1], true);
    if (!entries) return nullptr;
    const std::uint64_t base = entries->empty() ? 0 : entries->front().first;
    std::uint64_t start = 0;
    if (!start_row(native, startrow, start)) return nullptr;
    return put_entries(native, *column, name, *entries, start, base);
  });
}

namespace {

// The value of a NumPy scalar whose type object is `type` (its object a `Scalar`), as a
// cell of T; nothing for a scalar of another type.
template <class T, class Scalar>
std::optional<RecordValue> scalar_value(PyObject* value, PyTypeObject* type) {
  static_assert(sizeof(T) == sizeof(Scalar::obval));
  if (Py_TYPE(value) != type) return std::nullopt;
  const auto* held = reinterpret_cast<const char*>(&reinterpret_cast<const Scalar*>(value)->obval);
  if constexpr (std::is_same_v<T, bool>) return RecordValue(*held != 0);
  return RecordValue(numpy_api::read_elem<T>(held));
}

// A NumPy scalar of exactly the column's element type as its cell: the general
// conversion casts it to that type, which keeps it as it is, and takes its value.
std::optional<RecordValue> numpy_exact_cell(PyObject* value, DataType type) {
  switch (type) {
    case DataType::Bool: return scalar_value<bool, PyBoolScalarObject>(value, &PyBoolArrType_Type);
    case DataType::UChar: return scalar_value<std::uint8_t, PyUByteScalarObject>(value, &PyUByteArrType_Type);
    case DataType::Short: return scalar_value<std::int16_t, PyShortScalarObject>(value, &PyShortArrType_Type);
    case DataType::UShort: return scalar_value<std::uint16_t, PyUShortScalarObject>(value, &PyUShortArrType_Type);
    case DataType::Int: return scalar_value<std::int32_t, PyIntScalarObject>(value, &PyIntArrType_Type);
    case DataType::UInt: return scalar_value<std::uint32_t, PyUIntScalarObject>(value, &PyUIntArrType_Type);
    case DataType::Int64:
      // np.int64 is C long where that has 64 bits, else C long long.
      if constexpr (sizeof(npy_long) == sizeof(std::int64_t)) {
        if (auto cell = scalar_value<std::int64_t, PyLongScalarObject>(value, &PyLongArrType_Type)) return cell;
      }
      return scalar_value<std::int64_t, PyLongLongScalarObject>(value, &PyLongLongArrType_Type);
    case DataType::Float: return scalar_value<float, PyFloatScalarObject>(value, &PyFloatArrType_Type);
    case DataType::Double: return scalar_value<double, PyDoubleScalarObject>(value, &PyDoubleArrType_Type);
    case DataType::Complex:
      return scalar_value<std::complex<float>, PyCFloatScalarObject>(value, &PyCFloatArrType_Type);
    case DataType::DComplex:
      return scalar_value<std::complex<double>, PyCDoubleScalarObject>(value, &PyCDoubleArrType_Type);
    default: return std::nullopt;
  }
}

// A plain number of a scalar Double, Int or Int64 column, in the type the column holds.
using PlainNumber = std::variant<double, std::int32_t, std::int64_t>;

// A Python float or int as the cell of a scalar column, as the general conversion makes
// it: a float into a Double column, an int into an Int, Int64 or Double column (within
// the Int's range). Nothing for any other value or column.
std::optional<PlainNumber> plain_number(PyObject* value, DataType type) {
  if (PyFloat_CheckExact(value)) {
    if (type != DataType::Double) return std::nullopt;
    return PyFloat_AS_DOUBLE(value);
  }
  if (!PyLong_CheckExact(value) ||
      (type != DataType::Int && type != DataType::Int64 && type != DataType::Double)) {
    return std::nullopt;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  switch (type) {
    case DataType::Int:
      if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(number);
    case DataType::Int64: return static_cast<std::int64_t>(number);
    default: {
      const auto cast = convert::cast_scalar_to(DataType::Double, RecordValue(static_cast<std::int64_t>(number)));
      const double* held = cast.get_if<double>();
      if (held == nullptr) return std::nullopt;
      return *held;
    }
  }
}

// A str with a UTF-8 form into a String column, or a NumPy scalar of the column's element
// type, as the cell of a scalar column, as the general conversion makes it. Nothing for
// any other value or column (those take the general conversion, which makes the same
// cell or raises its error).
std::optional<RecordValue> plain_other_cell(PyObject* value, const ColumnDesc& column) {
  if (PyUnicode_CheckExact(value)) {
    if (column.data_type != DataType::String) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return RecordValue(std::string(text, static_cast<std::size_t>(size)));
  }
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return std::nullopt;
  const int numpy = numpy_api::ensure_if_imported();
  if (numpy < 0) PyErr_Clear();
  return numpy == 1 ? numpy_exact_cell(value, column.data_type) : std::nullopt;
}

// putcell of a plain value (plain_number, plain_other_cell) at a row counted from 0 into a scalar column of
// a writable table: the column found, the cell made and stored under one hold of the
// locks, as no Python code runs for such a value. False when the call takes the general
// road instead (nothing done, no error set); otherwise true, with `failed` set when the
// store refused the cell (its error raised).
bool put_plain_value(Native& native, std::string_view name, std::int64_t row, PyObject* value, bool& failed) {
  if (row < 0 || native.selected_copy) return false;
  auto inner = lock_detached(native.inner_mu);
  auto* writable = std::get_if<WritableInner>(&native.inner);
  if (writable == nullptr) return false;
  WriteState* state = writable->state.operator->();
  auto locked = lock_detached(state->mu);
  // A state without edits first takes in what other processes wrote: the general road.
  if (!state->dirty) return false;
  const auto& columns = state->store->desc.columns;
  const auto column = find_column(native, columns, name);
  if (!column || static_cast<std::uint64_t>(row) >= state->store->nrow) return false;
  const ColumnDesc& desc = columns[*column];
  if (desc.is_array() || desc.is_record()) return false;
  // The value is classified once: a number is appended as it is to the column's last
  // pending block when it follows it; any other cell, or a number elsewhere, is stored
  // as a cell of the column's exact type.
  std::optional<RecordValue> cell;
  if (const auto number = plain_number(value, desc.data_type)) {
    const auto at = static_cast<std::uint64_t>(row);
    if (std::visit([&](auto v) { return state->store->putcell_next(*column, at, v); }, *number)) {
      state->mark_edited();
      return true;
    }
    cell = std::visit([](auto v) { return RecordValue(v); }, *number);
  } else {
    cell = plain_other_cell(value, desc);
  }
  if (!cell) return false;
  // The cell has its column's exact type: none of the checks of store_cell can refuse it.
  if (auto stored = state->store->putcell_exact(*column, static_cast<std::uint64_t>(row), std::move(*cell)); !stored) {
    raise_failure(engine_write_failure(stored.error()));
    failed = true;
  } else {
    state->mark_edited();
  }
  return true;
}

}  // namespace

PyObject* m_putcell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putcell()", {"column", "row", "value"}, 3};
    PyObject* argv[3];
    std::string_view name;
    std::int64_t number = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
        !arg(argv[1], "row", number)) {
      return nullptr;
    }
    bool failed = false;
    if (put_plain_value(native, name, number, argv[2], failed)) {
      if (failed) return nullptr;
      Py_RETURN_NONE;
    }
    if (!follow_before_edit(native)) return nullptr;
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    std::uint64_t row = 0;
    if (!start_row(native, number, row)) return nullptr;
    // The value takes the road of one putcol cell: the same casts and the same checks.
    const ColumnFacts facts = column_facts(native, *column);
    auto cells = cells_of(argv[2], facts, row, 1, true);
    if (!cells) return nullptr;
    if (cells->size() != 1) {
      return raise(PyExc_ValueError, fmt::format("putcell: column {} takes one {} per cell, got {} values",
                                                 facts.name, facts.is_array ? "array" : "value", cells->size()));
    }
    if (!put_cell(native, *column, name, row, std::move(cells->front()))) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* m_store_col_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.store_col_len()", {"col_idx"}, 1};
    PyObject* argv[1];
    std::uint64_t index = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "col_idx", index)) return nullptr;
    std::uint64_t rows = 0;
    {
      auto inner = lock_detached(native.inner_mu);
      if (auto* w = std::get_if<WritableInner>(&native.inner)) {
        auto locked = lock_detached(w->state->mu);
        if (index < w->state->store->desc.columns.size()) rows = w->state->store->nrow;
      }
    }
    return PyLong_FromUnsignedLongLong(rows);
  });
}

}  // namespace tavorine::py::table
