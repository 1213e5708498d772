#include "values/flushgate.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "panic.hpp"

namespace tavorine::flushgate {

Gate::Gate() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The default kind lets new readers in while a writer waits.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) panic("flush gate: pthread_rwlock_init failed");
}

Gate::~Gate() { pthread_rwlock_destroy(&rw_); }

void Gate::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) panic("flush gate: write side could not be taken");
  changes_.fetch_add(1, std::memory_order_release);
}

bool Gate::try_lock() {
  if (pthread_rwlock_trywrlock(&rw_) != 0) return false;
  changes_.fetch_add(1, std::memory_order_release);
  return true;
}

void Gate::unlock() { pthread_rwlock_unlock(&rw_); }

void Gate::lock_shared() {
  int rc;
  // EAGAIN: the reader count is exhausted for the moment; wait for readers to leave.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) sched_yield();
  if (rc != 0) panic("flush gate: read side could not be taken");
}

bool Gate::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

void Gate::unlock_shared() { pthread_rwlock_unlock(&rw_); }

std::string gate_key(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::path(dir), ec);
  if (ec || key.empty()) return dir;
  // "/data/t/" of a directory not created yet keeps its trailing separator.
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key.string();
}

namespace {

struct Registry {
  // Guards `gates`; held only for one lookup or insertion, nothing is taken under it.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Gate>> gates;
};

Registry& registry() {
  static Registry* const instance = new Registry();  // never destroyed: gates outlive exit
  return *instance;
}

}  // namespace

std::shared_ptr<Gate> gate(const std::string& dir) {
  std::string key = gate_key(dir);
  Registry& reg = registry();
  std::lock_guard guard(reg.mu);
  auto [it, inserted] = reg.gates.try_emplace(std::move(key));
  if (inserted) it->second = std::make_shared<Gate>();
  return it->second;
}

}  // namespace tavorine::flushgate
