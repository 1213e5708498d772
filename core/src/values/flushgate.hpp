// The flush gate: one reader-writer gate per table directory, shared by every part of
// this process that reads the directory's mapped data files (read side) or patches,
// appends to or recreates them (write side). It keeps threads of one process apart;
// other processes are kept apart by table.lock (see lockfile.hpp).
//
// The gate guards no data of its own. Lock order: taken inside the Python layer's
// object locks and outside the lock-file registry and lock-file mutexes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tavorine::flushgate {

// A reader-writer lock on which a waiting writer holds back new readers, so a stream
// of readers cannot starve a flush. Usable with std::shared_lock / std::unique_lock.
// Not recursive: a thread holding the read side must not take it again (it would wait
// behind a queued writer that waits for it).
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // How many times the write side was taken: a reader that saw the same count before
  // knows that no thread of this process has changed the directory's files since.
  // Read under the read side, it is exact.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  pthread_rwlock_t rw_;
  std::atomic<std::uint64_t> changes_{0};
};

// The registry key of a directory: its canonical path. A directory that does not exist
// yet is keyed by the canonical form of its longest existing ancestor joined with the
// rest, so creating the directory and reading it later use the same gate. Falls back to
// the path as given when nothing can be resolved.
std::string gate_key(const std::string& dir);

// The gate of `dir`, created on first use and kept for the life of the process.
std::shared_ptr<Gate> gate(const std::string& dir);

}  // namespace tavorine::flushgate
