// The error type of IncrementalStMan files, apart from their readers: the table engine's
// read errors carry it, and what includes the engine needs no more of the manager.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/ssm_error.hpp"
#include "values/aipsio.hpp"
#include "values/datafile.hpp"
#include "values/module_error.hpp"

namespace tavorine::ism {

enum class IsmErrorKind {
  AipsIo,
  Io,
  File,
  UnexpectedObject,
  EndianMismatch,
  RowNotCovered,
  BucketOutOfRange,
  NoDataForRow,
  Ssm,
  StringsUnsupported,
  NotScalar,
  // A header, index or bucket whose numbers contradict each other or the file's size.
  Corrupt,
};

// The failures of reading and writing IncrementalStMan files. ModuleError makes the ones
// every table-file reader shares (aipsio, io, file, unexpected_object, endian_mismatch).
class IsmError
    : public ModuleError<IsmError, IsmErrorKind, aipsio::AipsIoError, datafile::FileIoError, ssm::SsmError> {
 public:
  static IsmError row_not_covered(uint64_t row);
  static IsmError bucket_out_of_range(uint32_t bucket, uint32_t bucket_count);
  static IsmError no_data_for_row(uint64_t column, uint64_t row);
  static IsmError ssm(ssm::SsmError inner);
  static IsmError strings_unsupported();
  static IsmError not_scalar(std::string_view column);
  static IsmError corrupt(std::string_view what);

 private:
  friend ModuleError;
  using ModuleError::ModuleError;
};

}  // namespace tavorine::ism
