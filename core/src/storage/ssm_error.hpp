// The error type of StandardStMan files, apart from their readers: the table engine's
// read errors carry it, and what includes the engine needs no more of the manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "values/aipsio.hpp"
#include "values/datafile.hpp"
#include "values/module_error.hpp"
#include "values/record.hpp"

namespace tavorine::ssm {

enum class SsmErrorKind {
  AipsIo,
  Io,
  File,
  UnexpectedObject,
  EndianMismatch,
  NoSuchBucket,
  NoSuchIndex,
  RowNotIndexed,
  CellOutsideBucket,
  LongStringUnsupported,
  TruncatedElements,
  ArrayColumnUnsupported,
  NotStandardStMan,
  MissingArrayFile,
  EmptyArrayReference,
  ArrayReferenceOutside,
  UnsupportedArrayElements,
  BadStringReference,
  // A header or index whose numbers contradict each other or the file's size.
  Corrupt,
  // A value the record codec cannot store in the cell's type (its text unchanged).
  Value,
};

// The failures of reading and writing StandardStMan files. ModuleError makes the ones
// every table-file reader shares (aipsio, io, file, unexpected_object, endian_mismatch).
class SsmError : public ModuleError<SsmError, SsmErrorKind, aipsio::AipsIoError, datafile::FileIoError> {
 public:
  static SsmError no_such_bucket(uint32_t bucket);
  static SsmError no_such_index(uint64_t index, uint64_t count);
  static SsmError row_not_indexed(uint64_t row);
  static SsmError cell_outside_bucket(uint64_t offset, uint64_t length, uint32_t bucket);
  static SsmError long_string_unsupported(int32_t bucket, int32_t length);
  static SsmError truncated_elements(uint64_t promised, uint64_t present);
  static SsmError array_column_unsupported(std::string_view text);
  static SsmError not_standard_stman(std::string_view column, std::string_view dm_type);
  static SsmError missing_array_file(std::string_view column, std::string_view file_name);
  static SsmError empty_array_reference(uint64_t row, std::string_view column);
  static SsmError array_reference_outside(int64_t reference, uint64_t file_length);
  static SsmError unsupported_array_elements(record::DataType type);
  static SsmError bad_string_reference(int32_t bucket, int32_t offset, uint32_t length);
  static SsmError corrupt(std::string_view what);
  static SsmError value(std::string codec_message);

 private:
  friend ModuleError;
  using ModuleError::ModuleError;
};

}  // namespace tavorine::ssm
