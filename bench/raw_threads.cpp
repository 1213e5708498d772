// Scaling of the raw gather over threads, without the interpreter. Built by
// bench/read_bench.py against build/core/libtavorine_core.a.
//
//   raw_threads DIR REPEATS    the Double columns of the table in DIR, one per thread
//
// Each read copies one column into a new destination (as getcol does), through the
// engine's raw gather; "copy" reads copy the very same stored byte ranges (taken from
// one gather beforehand) with nothing but memcpy: what the memory system allows this
// access pattern. Every column read alone, one after the other on one thread, is
// timed against all of them at once, one per thread; runs alternate and the best of
// REPEATS counts.
//
// Prints "gather_one=<s> gather_many=<s> copy_one=<s> copy_many=<s> threads=<n>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "table/table.hpp"

using namespace tavorine;
using Clock = std::chrono::steady_clock;

namespace {

struct Piece {
  std::uint64_t to;  // byte offset in the destination
  const std::uint8_t* from;
  std::uint64_t bytes;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls read(k) for k = 0 .. n - 1 on this thread, one after the other.
double one(std::size_t n, const std::function<void(std::size_t)>& read) {
  const auto start = Clock::now();
  for (std::size_t k = 0; k < n; ++k) read(k);
  return seconds_since(start);
}

// Calls read(k) on a new thread each. Threads made for the run land on idle cores at
// once; idle threads woken together were seen to pile up on one core first.
double many(std::size_t n, const std::function<void(std::size_t)>& read) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < n; ++k) threads.emplace_back(read, k);
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: raw_threads DIR REPEATS\n");
    return 2;
  }
  auto opened = table::Table::open(argv[1], true);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  const table::Table& t = *opened;
  const int repeats = std::atoi(argv[2]);
  const std::size_t columns = t.desc().columns.size();
  const std::uint64_t nrow = t.nrow();
  const std::uint64_t bytes = nrow * sizeof(double);

  std::vector<std::vector<Piece>> pieces(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    auto record = [&](std::uint64_t p, const table::RawCell& cell) -> Status<table::TableReadError> {
      pieces[c].push_back({p * sizeof(double), cell.bytes.data(), cell.count * sizeof(double)});
      return {};
    };
    if (auto done = t.gather_raw(c, 0, nrow, record, table::RawGrouping::Runs); !done) {
      std::fprintf(stderr, "%s\n", done.error().message().c_str());
      return 1;
    }
  }

  auto gather = [&](std::size_t c) {
    const std::unique_ptr<std::uint8_t[]> to(new std::uint8_t[bytes]);
    auto sink = [&](std::uint64_t p, const table::RawCell& cell) -> Status<table::TableReadError> {
      std::memcpy(to.get() + p * sizeof(double), cell.bytes.data(), cell.count * sizeof(double));
      return {};
    };
    (void)t.gather_raw(c, 0, nrow, sink, table::RawGrouping::Runs);
  };
  auto copy = [&](std::size_t c) {
    const std::unique_ptr<std::uint8_t[]> to(new std::uint8_t[bytes]);
    for (const Piece& piece : pieces[c]) std::memcpy(to.get() + piece.to, piece.from, piece.bytes);
  };

  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int r = 0; r < repeats; ++r) {
    best[0] = std::min(best[0], one(columns, gather));
    best[1] = std::min(best[1], many(columns, gather));
    best[2] = std::min(best[2], one(columns, copy));
    best[3] = std::min(best[3], many(columns, copy));
  }
  std::printf("gather_one=%.6f gather_many=%.6f copy_one=%.6f copy_many=%.6f threads=%zu\n", best[0], best[1],
              best[2], best[3], columns);
  return 0;
}
