/*
 * Builds one scratch table per process and, for each input, lays its files out again, writes the
 * input as the journal beside them and runs recovery. Scratch holds the original file bytes, the
 * synchronisation record and the mark; bound_header and the seeds derive from the same values, so
 * that their journals fit the directory. The reset must come before the journal is written, as it
 * deletes everything in the directory.
 */
#include "fuzz_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <string>

#include "table/journal.hpp"
#include "table/lockfile.hpp"
#include "table_fixture.hpp"
#include "values/byte_order.hpp"

namespace tavorine::fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;
using record::DataType;
using record::RecordValue;
using testing::TableFixture;

struct Scratch {
  std::string dir;
  std::vector<std::pair<std::string, Bytes>> files;
  lockfile::TableSyncData sync;
  // Ends table.lock and also opens the commit payload in fuzz_journal_seeds, so both must use this
  // one value.
  Bytes mark = Bytes(16, 0xA5);

  // Only makes the directory and collects the bytes; reset writes the files. The entry for
  // table.dat must stay first, because the seeds take it with files.front().
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavorine-fuzz-journal-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    constexpr std::uint64_t n = 8;
    std::vector<std::optional<RecordValue>> ints;
    for (std::uint64_t r = 0; r < n; ++r) ints.emplace_back(RecordValue(static_cast<std::int32_t>(r)));
    TableFixture fx(false, n);
    fx.ssm({{TableFixture::scalar("ID", DataType::Int), ints}});
    sync.nrrow = n;
    sync.nrcolumn = 1;
    sync.modify_counter = 3;
    sync.dm_change_counters = {1};
    files.emplace_back("table.dat", fx.table_dat());
    // As a flush leaves it: its mark after the record.
    Bytes lock = TableFixture::lock_file_bytes(sync);
    lock.insert(lock.end(), mark.begin(), mark.end());
    files.emplace_back("table.lock", lock);
    for (const auto& [name, bytes] : fx.files()) files.emplace_back(name, bytes);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Everything in the directory goes; the table's files are written again.
  void reset() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    for (const auto& [name, bytes] : files) TableFixture::write_file(dir + "/" + name, bytes);
  }

  // The header of a journal bound to the directory and its record.
  Bytes bound_header() const {
    // Device and inode are known only once the directory exists, so this header is built at run
    // time and a seed carries just a nonzero selector byte in its place.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) std::abort();
    lockfile::TableSyncData bound = sync;
    // The header's record carries row count 0, while sync itself keeps 8.
    bound.nrrow = 0;
    const Bytes record = lockfile::encode_sync_record(bound);
    Bytes out = {'T', 'V', 'J', 'R', 'N', 'L', 0x03, 0x0A};
    // The fixed part is 32 bytes: the signature at 0, a zero word at 8, device at 12, inode at 20
    // and record length at 28; the record follows.
    out.resize(8 + 4 + 8 + 8 + 4);
    byte_order::store_little<std::uint32_t>(out.data() + 8, 0);
    byte_order::store_little<std::uint64_t>(out.data() + 12, static_cast<std::uint64_t>(st.st_dev));
    byte_order::store_little<std::uint64_t>(out.data() + 20, static_cast<std::uint64_t>(st.st_ino));
    byte_order::store_little<std::uint32_t>(out.data() + 28, static_cast<std::uint32_t>(record.size()));
    out.insert(out.end(), record.begin(), record.end());
    return out;
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// Lays out kind, 2-byte name length, name, a, payload length and payload, with little-endian
// numbers. For the 8-character table.f0 the value a sits at 11, the payload length at 19 and the
// payload at 27. The name's length must fit 16 bits.
Bytes entry(std::uint8_t kind, std::string_view name, std::uint64_t a, const Bytes& payload) {
  Bytes out(1 + 2 + name.size() + 16);
  out[0] = kind;
  byte_order::store_little<std::uint16_t>(out.data() + 1, static_cast<std::uint16_t>(name.size()));
  std::memcpy(out.data() + 3, name.data(), name.size());
  byte_order::store_little<std::uint64_t>(out.data() + 3 + name.size(), a);
  byte_order::store_little<std::uint64_t>(out.data() + 11 + name.size(), payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

int fuzz_journal(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Scratch& s = scratch();
  s.reset();
  Bytes journal = data[0] == 0 ? Bytes() : s.bound_header();
  journal.insert(journal.end(), data + 1, data + size);
  TableFixture::write_file(s.dir + "/" + std::string(journal::kJournalName), journal);
  journal::Recovery how;
  how.wait = false;
  (void)journal::recover(s.dir, how);
  (void)journal::take_notes();
  return 0;
}

std::vector<Bytes> fuzz_journal_seeds() {
  const Scratch& s = scratch();
  const Bytes& dat = s.files.front().second;
  Bytes bound = {1};
  for (const Bytes& e : {entry(5, "table.dat", 0644, dat), entry(4, "table.extra", 0, {}),
                         entry(1, "table.f0", 4, Bytes(16, 0)), entry(2, "table.f0", 0, Bytes(4, 7)),
                         entry(3, "table.f0", 0, Bytes(16, 0))})
    bound.insert(bound.end(), e.begin(), e.end());
  // The journal's nine-byte head and 24 zero bytes, sized once.
  constexpr std::uint8_t kHead[] = {0, 'T', 'V', 'J', 'R', 'N', 'L', 0x03, 0x0A};
  // Behind the selector this leaves 32 bytes, just the fixed part of the header, with device,
  // inode and record length all zero.
  Bytes raw(sizeof kHead + 24, 0);
  std::copy(std::begin(kHead), std::end(kHead), raw.begin());
  // A flush that noted the record and mark table.lock now holds (completed: the journal
  // goes) and one that noted another record (played back).
  std::vector<Bytes> out = {bound, raw};
  lockfile::TableSyncData other = s.sync;
  // The counter goes from 3 to 4, so this record no longer equals the one in table.lock.
  ++other.modify_counter;
  for (const auto& noted : {s.sync, other}) {
    // The mark comes before the record here, the reverse of table.lock, and the record keeps its
    // row count of 8, unlike the one in bound_header.
    Bytes commit = s.mark;
    const Bytes record = lockfile::encode_sync_record(noted);
    commit.insert(commit.end(), record.begin(), record.end());
    Bytes seed = {1};
    for (const Bytes& e : {entry(1, "table.f0", 4, Bytes(16, 0)), entry(2, "table.f0", 0, Bytes(4, 7)),
                           entry(6, "table.lock", 0, commit)})
      seed.insert(seed.end(), e.begin(), e.end());
    out.push_back(std::move(seed));
  }
  return out;
}

}  // namespace tavorine::fuzz
