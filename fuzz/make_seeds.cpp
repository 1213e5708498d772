// Writes seed inputs for every fuzz target into <out>/<target>/, made by our own writers
// so that the fuzzers start from well-formed files and mutate from there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "aipsio.hpp"
#include "record.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tavorine;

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

Bytes record_bytes(bool little_endian) {
  aipsio::Writer w(little_endian);
  if (!record::write_table_record(w, sample_record())) return {};
  return std::move(w).take();
}

std::vector<Bytes> aipsio_seeds() {
  std::vector<Bytes> seeds;
  for (std::uint8_t selector = 0; selector < 8; ++selector) {
    aipsio::Writer w((selector & 1) != 0);
    w.put_object_start("IPosition", 1);
    w.put_u32(2);
    w.put_i32(3);
    w.put_i32(4);
    w.put_object_end();
    Bytes seed{selector};
    seed.insert(seed.end(), w.bytes().begin(), w.bytes().end());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

std::vector<Bytes> record_seeds() { return {record_bytes(false), record_bytes(true)}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <output directory>\n");
    return 2;
  }
  const std::map<std::string, std::function<std::vector<Bytes>()>> targets = {
      {"aipsio", aipsio_seeds},
      {"record", record_seeds},
  };
  for (const auto& [name, make] : targets) {
    const auto dir = std::filesystem::path(argv[1]) / name;
    std::filesystem::create_directories(dir);
    int n = 0;
    for (const Bytes& seed : make()) {
      std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
  return 0;
}
