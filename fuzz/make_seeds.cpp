// Writes seed inputs for every fuzz target into <out>/<target>/, made by our own writers
// so that the fuzzers start from well-formed files and mutate from there.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "values/aipsio.hpp"
#include "fuzz_fits.hpp"
#include "fuzz_journal.hpp"
#include "fuzz_table.hpp"
#include "fuzz_pattern.hpp"
#include "fuzz_taql.hpp"
#include "values/json.hpp"
#include "table/lockfile.hpp"
#include "values/record.hpp"
#include "storage/tsm.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tavorine;

// One record with a string, a double, a nested record, a 2x2 bool array, a string array and a
// table path, so that the record and JSON seeds both start with a mix of value kinds. The arrays'
// shapes match their element counts: {2, 2} goes with four flags, {2} with two names.
types::TableRecord sample_record() {
  using types::ArrayValue;
  using types::RecordValue;
  types::TableRecord nested;
  nested.set("answer", RecordValue(std::int32_t{42}));
  types::TableRecord record;
  record.set("name", RecordValue(std::string("sample")));
  record.set("ratio", RecordValue(0.5));
  record.set("sub", RecordValue(nested));
  record.set("flags", RecordValue(ArrayValue{{2, 2}, std::vector<types::BoolElem>{true, false, false, true}}));
  record.set("names", RecordValue(ArrayValue{{2}, std::vector<std::string>{"a", "bc"}}));
  record.set("table", RecordValue(types::TablePath{"././SUB"}));
  return record;
}

// Serialises the sample in the chosen byte order. A failed write gives an empty seed and does not
// end the run.
Bytes record_bytes(bool little_endian) {
  aipsio::Writer w(little_endian);
  if (!record::write_table_record(w, sample_record())) return {};
  return std::move(w).take();
}

std::vector<Bytes> aipsio_seeds() {
  std::vector<Bytes> seeds;
  // Bit 0 of the selector picks the writer's byte order, so selector 4 gives a big-endian body and
  // 5 a little-endian one. The body holds the same object each time: a count of 2, then the values
  // 3 and 4.
  for (std::uint8_t selector = 0; selector < 8; ++selector) {
    aipsio::Writer w((selector & 1) != 0);
    w.put_object_start("IPosition", 1);
    w.put_u32(2);
    w.put_i32(3);
    w.put_i32(4);
    w.put_object_end();
    // Braces make a vector holding the one selector byte; parentheses would make `selector` zero
    // bytes.
    Bytes seed{selector};
    seed.insert(seed.end(), w.bytes().begin(), w.bytes().end());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

std::vector<Bytes> record_seeds() { return {record_bytes(false), record_bytes(true)}; }

std::vector<Bytes> json_seeds() {
  const std::string text = json::to_json(sample_record());
  return {Bytes(text.begin(), text.end())};
}

// u32 header length (little-endian), the header file, then the bytes of the tile file.
std::vector<Bytes> tsm_seeds() {
  std::vector<Bytes> seeds;
  // Two managers times three element types give up to six seeds; a combination whose layout or
  // header fails is skipped.
  for (const bool shape_stman : {false, true}) {
    for (const auto type : {types::DataType::Float, types::DataType::Bool, types::DataType::DComplex}) {
      tsm::TsmHeaderParams params;
      params.manager_type = shape_stman ? tsm::kTiledShapeStMan : tsm::kTiledColumnStMan;
      params.hypercolumn = "TiledData";
      params.cell_shape = {4, 2};
      params.row_count = 3;
      params.element_type = type;
      auto layout = tsm::tsm_layout(params.cell_shape, type, params.row_count);
      if (!layout) continue;
      // Rows per tile and file length come from the layout that also sets how many tile bytes
      // follow, so the header agrees with the data behind it.
      params.rows_per_tile = layout->rows_per_tile;
      params.data_file_length = layout->file_length();
      auto header = tsm::tsm_header(params);
      if (!header) continue;
      const auto length = static_cast<std::uint32_t>(header->size());
      // Four bytes are set aside for the length prefix and then overwritten. With a 300-byte
      // header the tile bytes start at offset 304.
      Bytes seed(4);
      std::memcpy(seed.data(), &length, 4);
      seed.insert(seed.end(), header->begin(), header->end());
      // Tile bytes: a recognisable ramp, as long as the layout's data file.
      for (std::uint64_t i = 0; i < layout->file_length(); ++i) seed.push_back(static_cast<std::uint8_t>(i * 7));
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}

std::vector<Bytes> lock_record_seeds() {
  std::vector<Bytes> seeds;
  lockfile::TableSyncData sync;
  sync.nrrow = 10;
  sync.nrcolumn = 3;
  sync.modify_counter = 2;
  seeds.push_back(lockfile::encode_sync_record(sync));
  // 2^33 is 8589934592, past what 32 bits can hold. The other fields stay as they were, so the two
  // seeds differ only in row count.
  sync.nrrow = std::uint64_t{1} << 33;  // the wide row-count form
  seeds.push_back(lockfile::encode_sync_record(sync));
  return seeds;
}

// The seed table's table.dat: the first file of the whole-table seeds, after its
// selector byte.
std::vector<Bytes> table_dat_seeds() {
  // Relies on the first table seed holding at least its selector byte, since begin() + 1 steps
  // over it.
  const auto inputs = tavorine::fuzz::fuzz_table_seeds();
  if (inputs.empty()) return {};
  return {Bytes(inputs.front().begin() + 1, inputs.front().end())};
}

std::vector<Bytes> taql_seeds() {
  std::vector<Bytes> seeds;
  for (const std::string& statement : fuzz::fuzz_taql_seeds())
    seeds.emplace_back(statement.begin(), statement.end());
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <output directory>\n");
    return 2;
  }
  const std::map<std::string, std::function<std::vector<Bytes>()>> targets = {
      {"aipsio", aipsio_seeds},
      {"record", record_seeds},
      {"json", json_seeds},
      {"tsm", tsm_seeds},
      {"lock_record", lock_record_seeds},
      {"journal", fuzz::fuzz_journal_seeds},
      {"table", fuzz::fuzz_table_seeds},
      {"table_dat", table_dat_seeds},
      {"taql", taql_seeds},
      {"pattern",
       [] {
         // Pattern seeds arrive as strings, so they are copied byte for byte to fit the map's
         // function type.
         std::vector<Bytes> seeds;
         for (const std::string& input : fuzz::fuzz_pattern_seeds()) seeds.emplace_back(input.begin(), input.end());
         return seeds;
       }},
      {"fits", fuzz::fuzz_fits_seeds},
  };
  for (const auto& [name, make] : targets) {
    const auto dir = std::filesystem::path(argv[1]) / name;
    std::filesystem::create_directories(dir);
    int n = 0;
    for (const Bytes& seed : make()) {
      // Files are numbered from seed-0 within each target. A rerun overwrites those names but
      // leaves higher-numbered files of an earlier run in place. Binary mode keeps the bytes as
      // they are.
      std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
  return 0;
}
