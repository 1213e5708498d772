// Inputs that once crashed a fuzz target (kept in fuzz/regressions/<target>/) are run
// through the same entry points here, so every build, sanitized or not, replays them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_entry.hpp"
#include "fuzz_fits.hpp"
#include "fuzz_lock.hpp"
#include "fuzz_ssm.hpp"
#include "fuzz_table.hpp"
#include "fuzz_taql.hpp"
#include "fuzz_journal.hpp"
#include "fuzz_tsm.hpp"

namespace {

using Entry = std::function<void(const std::uint8_t*, std::size_t)>;

// The keys are the directory names the test looks up, so a new target needs an entry here before
// its inputs can be replayed.
const std::map<std::string, Entry>& entries() {
  namespace f = tavorine::fuzz;
  // Built once and shared by later calls, which lets the test compare an iterator from one call of
  // entries() with end() from another.
  static const std::map<std::string, Entry> table = {
      {"aipsio", [](auto d, auto n) { f::fuzz_aipsio(d, n); }},
      {"record", [](auto d, auto n) { f::fuzz_record(d, n); }},
      {"json", [](auto d, auto n) { f::fuzz_json(d, n); }},
      {"table_dat", [](auto d, auto n) { f::fuzz_table_dat(d, n); }},
      {"lock_record", [](auto d, auto n) { f::fuzz_lock_record(d, n); }},
      {"ssm", [](auto d, auto n) { f::fuzz_ssm(d, n); }},
      {"ism", [](auto d, auto n) { f::fuzz_ism(d, n); }},
      {"tsm", [](auto d, auto n) { f::fuzz_tsm(d, n); }},
      {"table", [](auto d, auto n) { f::fuzz_table(d, n); }},
      {"taql", [](auto d, auto n) { f::fuzz_taql(d, n); }},
      {"fits", [](auto d, auto n) { f::fuzz_fits(d, n); }},
      {"journal", [](auto d, auto n) { f::fuzz_journal(d, n); }},
  };
  return table;
}

TEST(FuzzRegressions, EarlierFindingsRunCleanly) {
  const std::filesystem::path root = TAVORINE_FUZZ_REGRESSIONS;
  // Only a missing directory skips the test; one that exists but holds no inputs fails at the
  // final count.
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no regression inputs";
  int replayed = 0;
  for (const auto& target_dir : std::filesystem::directory_iterator(root)) {
    const std::string target = target_dir.path().filename();
    const auto entry = entries().find(target);
    // Must be fatal, since the loop below dereferences the iterator.
    ASSERT_NE(entry, entries().end()) << "regressions for unknown fuzz target " << target;
    for (const auto& file : std::filesystem::directory_iterator(target_dir.path())) {
      std::ifstream in(file.path(), std::ios::binary);
      // The braces make an end-of-stream iterator, so the whole file is read; an empty file gives
      // size 0.
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      // Nothing is returned to check: an input passes when the call comes back without crashing or
      // throwing.
      entry->second(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
