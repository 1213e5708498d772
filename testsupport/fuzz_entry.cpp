/*
 * Drives the aipsio, record, JSON and table.dat readers over raw fuzz bytes. Records, JSON and
 * table.dat content that parse are passed on to the matching writer, so that the writers meet odd
 * but parseable values too. The functions share no state, return 0 and compare nothing: only a
 * crash, hang or huge allocation can show a fault.
 */
#include "fuzz_entry.hpp"

#include "values/aipsio.hpp"
#include "values/tabledat.hpp"
#include "storage/inplace.hpp"
#include "values/json.hpp"
#include "values/record.hpp"

namespace tavorine::fuzz {

int fuzz_aipsio(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  aipsio::Reader r(std::span(data + 1, size - 1), (selector & 1) != 0);
  // Bit 0 of the selector sets the byte order and the next two bits the object: 5 (binary 101) is
  // little-endian and, as 5 >> 1 is 2, reads strings.
  switch ((selector >> 1) % 4) {
    case 0: (void)r.read_object_start(true); break;
    case 1: (void)r.read_iposition(); break;
    case 2:
      // Stops at the first failed read; a read that succeeded without consuming bytes would show
      // up here as a hang.
      while (r.read_string()) {
      }
      break;
    default: (void)tabledat::parse_standard_stman(std::span(data + 1, size - 1), "StandardStMan"); break;
  }
  return 0;
}

int fuzz_record(const std::uint8_t* data, std::size_t size) {
  for (bool little_endian : {false, true}) {
    aipsio::Reader r(std::span(data, size), little_endian);
    auto record = record::read_table_record(r);
    // Goes on instead of returning, as bytes that fail in one byte order may still parse in the
    // other.
    if (!record) continue;
    aipsio::Writer w(little_endian);
    (void)record::write_table_record(w, *record);
  }
  return 0;
}

int fuzz_json(const std::uint8_t* data, std::size_t size) {
  auto record = json::parse_json_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (record) (void)json::to_json(*record, "/fuzz/table");
  return 0;
}

int fuzz_table_dat(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  (void)inplace::table_dat_nrow_fields(bytes);
  auto dat = tabledat::parse_table_dat(bytes);
  if (!dat) return 0;
  std::vector<tabledat::DmBlob> dms;
  for (const auto& dm : dat->columnset.dms) {
    // A StandardStMan blob was decoded by the parse and is encoded again; other blobs pass through
    // as raw bytes.
    tabledat::Blob blob = std::holds_alternative<tabledat::StandardStMan>(dm.blob)
                               ? tabledat::write_standard_stman(std::get<tabledat::StandardStMan>(dm.blob))
                               : std::get<tabledat::Blob>(dm.blob);
    dms.push_back({dm.type_name, std::move(blob), dm.seq});
  }
  std::vector<std::uint32_t> seqs;
  for (const auto& column : dat->columnset.columns) seqs.push_back(static_cast<std::uint32_t>(column.dm_seq));
  auto again = tabledat::build_table_dat_with_seq_count(dat->big_endian, dat->nrow, dat->desc, dms, seqs,
                                                         dat->columnset.seq_count);
  if (again) (void)tabledat::parse_table_dat(*again);
  return 0;
}

}  // namespace tavorine::fuzz
