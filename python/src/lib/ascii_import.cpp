// tablefromascii: a new table from an ASCII table file, made whole under a hidden name
// beside its path and renamed into place (never seen half written), then opened
// through the factory.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "table/ascii.hpp"
#include "values/datafile.hpp"
#include "table/writable.hpp"
#include "text.hpp"
#include "values/tabledesc.hpp"
#include "src/convert/convert.hpp"
#include "src/convert/numpy_api.hpp"
#include "src/lib/functions.hpp"
#include "src/table/open.hpp"
#include "text.hpp"

namespace tavorine::py::lib {

namespace {

using ascii::Line;

// The whole file, or the operating system's error text. Only a regular file is read: a
// FIFO would block the call and a device may feed bytes without end.
Result<std::string, std::string> read_file(const std::string& path) {
  auto bytes = datafile::read_regular(path);
  if (!bytes) return fail(bytes.error().message());
  return std::string(bytes->begin(), bytes->end());
}

const char* value_type_of(char letter) {
  switch (letter) {
    case 'D': return "double";
    case 'R': return "float";
    case 'I': return "int";
    case 'X': return "dcomplex";
    case 'S': return "string";
    default: return nullptr;
  }
}

// The column description dict the reader makes for one type letter.
PyObject* column_desc(const char* value_type) {
  return Py_BuildValue("{s:s,s:s,s:s,s:i,s:i,s:s,s:{}}", "valueType", value_type, "dataManagerType",
                       "StandardStMan", "dataManagerGroup", "StandardStMan", "option", 0, "maxlen", 0, "comment", "",
                       "keywords");
}

PyObject* str_of(std::string_view token) {
  return PyUnicode_DecodeUTF8(token.data(), static_cast<Py_ssize_t>(token.size()), "strict");
}

// The ValueError for a data token that does not read as its column's kind of number,
// with what is wrong with it: "is not a number".
PyObject* bad_token(const Line& row, std::string_view column, std::string_view token, std::string_view complaint) {
  std::string shown;
  ascii::append_text(shown, token);
  return raise(PyExc_ValueError, fmt::format("line {}, column {}: {} {}", row.number, column, shown, complaint));
}

PyObject* bad_token(const Line& row, std::string_view column, std::string_view token, char letter) {
  return bad_token(row, column, token, letter == 'I' ? "is not a 32-bit integer" : "is not a number");
}

// Whether a token that reads as `value` is a number that single precision holds only as
// an infinity: finite beyond its range, or beyond even double precision's (read as an
// infinity, but written in digits rather than as the word).
bool beyond_single(std::string_view token, double value) {
  return types::overflows_float(value) ||
         (std::isinf(value) && std::ranges::any_of(token, [](char c) { return c >= '0' && c <= '9'; }));
}

// The values of one column: a NumPy array for the numeric letters, a list of str for S;
// null with the ValueError of bad_token for a token that does not read.
PyObject* column_values(char letter, std::string_view column, std::span<const Line> rows, std::size_t offset) {
  const auto n = static_cast<npy_intp>(rows.size());
  if (letter == 'S') {
    Ref list(PyList_New(n));
    if (!list) return nullptr;
    for (npy_intp r = 0; r < n; ++r) {
      PyObject* item = str_of(rows[r].tokens[offset]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), r, item);
    }
    return list.release();
  }
  using numpy_api::Dtype;
  const Dtype dtype = letter == 'I' ? Dtype::Int32 : letter == 'X' ? Dtype::Complex128 : Dtype::Float64;
  Ref array(numpy_api::zeros(dtype, 1, &n));
  if (!array) return nullptr;
  void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
  for (npy_intp r = 0; r < n; ++r) {
    const Line& row = rows[r];
    const std::string_view token = row.tokens[offset];
    if (letter == 'I') {
      const auto value = ascii::parse_int32(token);
      if (!value) return bad_token(row, column, token, letter);
      static_cast<std::int32_t*>(data)[r] = *value;
    } else if (letter == 'X') {
      const auto real = text::parse_decimal(token);
      if (!real) return bad_token(row, column, token, letter);
      const auto imag = text::parse_decimal(row.tokens[offset + 1]);
      if (!imag) return bad_token(row, column, row.tokens[offset + 1], letter);
      static_cast<std::complex<double>*>(data)[r] = {*real, *imag};
    } else {
      const auto value = text::parse_decimal(token);
      if (!value) return bad_token(row, column, token, letter);
      // Stored as the Float it would round to, it would be lost as an infinity.
      if (letter == 'R' && beyond_single(token, *value)) {
        return bad_token(row, column, token, "is outside the range of a 32-bit float");
      }
      static_cast<double*>(data)[r] = *value;
    }
  }
  return array.release();
}

// The cells of one column for the table's creation, as one block, from the values
// column_values made: Float cells for R (rounded as NumPy rounds float64 to float32), the
// tokens for S (a value each when their bytes pass what one block holds).
tavorine::table::WritableTable::NewColumn column_cells(char letter, PyObject* values, std::span<const Line> rows,
                                                      std::size_t offset) {
  using types::ArrayData;
  if (letter == 'S') {
    pending::TextCells texts;
    bool whole = true;
    for (const Line& row : rows) whole = whole && texts.add(row.tokens[offset]);
    if (whole) return pending::CellBlock::of_texts(std::move(texts));
    std::vector<types::RecordValue> out;
    out.reserve(rows.size());
    for (const Line& row : rows) out.emplace_back(std::string(row.tokens[offset]));
    return out;
  }
  const void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(values));
  const std::size_t n = rows.size();
  pending::CellBlock block;
  block.rows = n;
  if (letter == 'I') {
    block.data = ArrayData(pending::copy_elements(static_cast<const std::int32_t*>(data), n));
  } else if (letter == 'X') {
    block.data = ArrayData(pending::copy_elements(static_cast<const std::complex<double>*>(data), n));
  } else if (letter == 'R') {
    const auto* doubles = static_cast<const double*>(data);
    std::vector<float> floats(n);
    for (std::size_t r = 0; r < n; ++r) floats[r] = static_cast<float>(doubles[r]);
    block.data = ArrayData(std::move(floats));
  } else {
    block.data = ArrayData(pending::copy_elements(static_cast<const double*>(data), n));
  }
  return block;
}

// The columns of the header: a type letter per name, and where each column's tokens
// start in a line (a complex value takes two). None, with the Python error set, when a
// type is unknown or a name reserved or repeated.
struct AsciiColumns {
  std::vector<char> letters;
  std::vector<std::size_t> offsets;
  std::size_t width = 0;  // tokens a line holds
};

std::optional<AsciiColumns> header_columns(std::span<const std::string_view> names,
                                           std::span<const std::string_view> types) {
  AsciiColumns out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const char letter = types[k].empty() ? '\0' : types[k][0];
    if (value_type_of(letter) == nullptr) {
      raise(PyExc_ValueError, fmt::format("unknown ascii type {}", types[k]));
      return std::nullopt;
    }
    static constexpr std::string_view kReserved[] = {"_keywords_", "_private_keywords_", "_define_hypercolumn_"};
    for (std::string_view reserved : kReserved) {
      if (names[k] == reserved) {
        raise(PyExc_ValueError, fmt::format("reserved column name {}", names[k]));
        return std::nullopt;
      }
    }
    if (!seen.insert(names[k]).second) {
      raise(PyExc_ValueError, fmt::format("duplicate column name {}", names[k]));
      return std::nullopt;
    }
    out.letters.push_back(letter);
    out.offsets.push_back(out.width);
    out.width += letter == 'X' ? 2 : 1;
  }
  return out;
}

// Whether every row holds exactly the tokens of the columns; false, with the Python
// error set, naming the first line that does not.
bool rows_complete(std::span<const Line> rows, std::span<const std::string_view> names, const AsciiColumns& columns) {
  for (const Line& row : rows) {
    const std::size_t have = row.tokens.size();
    if (have < columns.width) {
      // The first column whose tokens the line lacks.
      std::size_t k = 0;
      while (columns.offsets[k] + (columns.letters[k] == 'X' ? 2 : 1) <= have) ++k;
      raise(PyExc_ValueError, fmt::format("line {}: no value for column {}", row.number, names[k]));
      return false;
    }
    if (have > columns.width) {
      raise(PyExc_ValueError,
            fmt::format("line {}: {} values, but the columns take {} (the last is {})", row.number, have,
                        columns.width, names.empty() ? std::string_view("none") : names.back()));
      return false;
    }
  }
  return true;
}

// The description of the new table: a scalar column of its letter's type per name.
// None, with the Python error set, when it cannot be made.
std::optional<tabledesc::TableDesc> ascii_table_desc(std::span<const std::string_view> names,
                                                     std::span<const char> letters) {
  Ref desc(PyDict_New());
  if (!desc) return std::nullopt;
  for (std::size_t k = 0; k < names.size(); ++k) {
    Ref name(str_of(names[k]));
    Ref column(column_desc(value_type_of(letters[k])));
    if (!name || !column || PyDict_SetItem(desc.get(), name.get(), column.get()) < 0) return std::nullopt;
  }
  auto record = convert::dict_to_table_record(desc.get());
  if (!record) return std::nullopt;
  auto table_desc = tabledesc::table_desc_from_record(*record);
  if (!table_desc) {
    raise(PyExc_ValueError, table_desc.error().message());
    return std::nullopt;
  }
  return std::move(*table_desc);
}

PyObject* tablefromascii(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"tablefromascii()", {"path", "ascii_file", "ack"}, 2};
    PyObject* argv[3] = {};
    bool ack = true;
    std::string path;
    std::string file;
    if (!match_args(sig, args, nargs, kwnames, argv) || (argv[2] && !arg(argv[2], "ack", ack)) ||
        !convert::path_string(argv[0], path) || !convert::path_string(argv[1], file))
      return nullptr;
    auto content = read_file(file);
    if (content && !text::is_utf8(*content)) content = fail(std::string("stream did not contain valid UTF-8"));
    if (!content) return raise(PyExc_ValueError, fmt::format("cannot read {}: {}", file, content.error()));

    // Everything is read and checked before the table is created.
    auto split = ascii::nonblank_lines(*content);
    if (!split) return raise(PyExc_ValueError, split.error());
    const std::vector<Line>& lines = split->lines;
    if (lines.empty()) return raise(PyExc_ValueError, "empty ascii table");
    if (lines.size() < 2) return raise(PyExc_ValueError, "missing type line");
    const auto& names = lines[0].tokens;
    const auto& types = lines[1].tokens;
    if (names.size() != types.size()) return raise(PyExc_ValueError, "header/type column count mismatch");
    const auto columns = header_columns(names, types);
    if (!columns) return nullptr;
    const auto& letters = columns->letters;
    const auto& offsets = columns->offsets;
    const std::span<const Line> rows(lines.begin() + 2, lines.end());
    if (!rows_complete(rows, names, *columns)) return nullptr;
    if (!letters.empty() && !numpy_api::ensure()) return nullptr;
    std::vector<Ref> values;
    values.reserve(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
      values.emplace_back(column_values(letters[k], names[k], rows, offsets[k]));
      if (!values.back()) return nullptr;
    }

    auto table_desc = ascii_table_desc(names, letters);
    if (!table_desc) return nullptr;
    std::vector<tavorine::table::WritableTable::NewColumn> cells;
    cells.reserve(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) cells.push_back(column_cells(letters[k], values[k].get(), rows, offsets[k]));
    std::string failure;
    {
      Detached detached;
      auto made = tavorine::table::WritableTable::create_beside(path, std::move(*table_desc), {}, rows.size(),
                                                                 std::move(cells));
      if (!made) failure = made.error().message();
    }
    if (!failure.empty()) return raise(PyExc_RuntimeError, failure);
    return table::factory_body(argv[0], nullptr, 0, nullptr, false, nullptr);
  });
}

PyMethodDef kAsciiFunctions[] = {
    {"tablefromascii", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tablefromascii)),
     METH_FASTCALL | METH_KEYWORDS,
     "tablefromascii(path, ascii_file, ack=True)\n--\n\n"
     "Creates a table at path from the ASCII table file ascii_file (names, type letters, one line per\n"
     "row); ack must be a bool and changes nothing."},
};

}  // namespace

std::span<PyMethodDef> ascii_functions() { return kAsciiFunctions; }

}  // namespace tavorine::py::lib
