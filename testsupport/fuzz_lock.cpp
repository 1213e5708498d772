/*
 * Checks the synchronisation record's reader and writer against each other; bytes that fail the
 * first parse end the run without a finding.
 */
#include "fuzz_lock.hpp"

#include <span>

#include "panic.hpp"
#include "table/lockfile.hpp"

namespace tavorine::fuzz {

int fuzz_lock_record(const std::uint8_t* data, std::size_t size) {
  auto sync = lockfile::parse_sync_record(std::span(data, size));
  if (!sync) return 0;
  auto again = lockfile::parse_sync_record(lockfile::encode_sync_record(*sync));
  TV_ASSERT(again && *again == *sync);
  return 0;
}

}  // namespace tavorine::fuzz
