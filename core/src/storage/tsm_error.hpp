// The error type of the tiled storage managers' files, apart from their readers: the
// table engine's read errors carry it, and what includes the engine needs no more of the
// managers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "values/aipsio.hpp"
#include "values/record.hpp"

namespace tavorine::tsm {

using Shape = std::vector<std::int64_t>;
using record::DataType;

class TsmError {
 public:
  enum class Kind {
    AipsIo,
    Io,
    File,
    UnexpectedObject,
    RowOutsideData,
    CellSpansTiles,
    BadGeometry,
    BadTileShape,
    MissingTileFile,
    UnsupportedElementType,
    Record,
  };

  static TsmError aipsio(aipsio::AipsIoError inner);
  static TsmError io(int errnum);
  static TsmError file(std::string path, int errnum);
  static TsmError unexpected_object(std::string expected, std::string found);
  static TsmError row_outside_data(std::uint64_t row, std::uint64_t row_count);
  static TsmError cell_spans_tiles(Shape cube, Shape tile);
  static TsmError bad_geometry(Shape cube, Shape tile);
  static TsmError bad_tile_shape(Shape cell, Shape requested);
  static TsmError missing_tile_file(std::string path);
  static TsmError unsupported_element_type(DataType type);
  static TsmError record(record::RecordError inner);

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const TsmError&) const = default;

  // Payloads, by kind (unused ones stay empty).
  std::optional<aipsio::AipsIoError> aipsio_error;  // AipsIo
  std::optional<record::RecordError> record_error;  // Record
  int errnum = 0;                                   // Io, File
  std::string path;                                 // File, MissingTileFile
  std::string expected, found;                      // UnexpectedObject
  std::uint64_t row = 0, row_count = 0;             // RowOutsideData
  Shape first_shape, second_shape;  // cube/tile; BadTileShape: cell, requested
  DataType type = DataType::Bool;   // UnsupportedElementType

 private:
  explicit TsmError(Kind kind) : kind_(kind) {}
  static TsmError with_shapes(Kind kind, Shape first, Shape second);
  Kind kind_;
};

template <class T>
using TsmResult = Result<T, TsmError>;

}  // namespace tavorine::tsm
