#include "values/flushgate.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

namespace tavorine::flushgate {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using namespace std::chrono_literals;

// Polls `done` for up to ten seconds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FlushGate, SpellingsOfOneDirectoryShareOneGate) {
  ScratchDir scratch;
  const std::string dir = scratch / "t";

  // Before the directory exists (table creation), then after.
  auto at_creation = gate(dir + "/");
  fs::create_directory(dir);
  fs::create_directory(scratch / "sub");
  fs::create_directory_symlink(dir, scratch / "link");

  const auto previous = fs::current_path();
  fs::current_path(scratch.path());
  auto relative = gate("t");
  fs::current_path(previous);

  for (const std::string& spelling :
       {dir, dir + "/", scratch / "./t/", scratch / "sub/../t", scratch / "link", dir + "/."}) {
    EXPECT_EQ(gate(spelling), at_creation) << spelling;
  }
  EXPECT_EQ(relative, at_creation);
  EXPECT_NE(gate(scratch / "sub"), at_creation);
  EXPECT_EQ(gate_key(scratch / "link/"), fs::canonical(dir).string());
}

TEST(FlushGate, ReadersShareWritersExclude) {
  ScratchDir scratch;
  auto shared = gate(scratch.path());
  auto other = gate(scratch / "other");

  std::shared_lock first(*shared);
  ASSERT_TRUE(shared->try_lock_shared());  // a second reader gets in
  shared->unlock_shared();
  EXPECT_FALSE(shared->try_lock());        // a rewrite waits for the readers
  ASSERT_TRUE(other->try_lock());          // other directories are independent
  other->unlock();
}

TEST(FlushGate, WaitingWriterHoldsBackNewReaders) {
  ScratchDir scratch;
  auto g = gate(scratch.path());
  std::shared_lock reader(*g);

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock exclusive(*g);
    writer_in = true;
  });
  // Once the writer queues, a new reader is refused although only readers hold the gate.
  ASSERT_TRUE(eventually([&] {
    if (!g->try_lock_shared()) return true;
    g->unlock_shared();
    return false;
  }));
  EXPECT_FALSE(writer_in);
  reader.unlock();
  writer.join();
  EXPECT_TRUE(writer_in);
  EXPECT_TRUE(g->try_lock_shared());
  g->unlock_shared();
}

}  // namespace
}  // namespace tavorine::flushgate
