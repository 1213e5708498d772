// The writing of a planned StandardStMan patch (patch_plan.cpp): bucket bytes merged into
// spans, bit patches read, changed and written back per bucket, array records overwritten
// or appended before any bucket points at them, texts encoded as they are written; the
// data file patched in place, or rewritten whole and renamed over the old one when that
// costs less.
#include <sys/stat.h>
#include <sys/uio.h>

#include <climits>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "values/byte_order.hpp"
#include "values/flushgate.hpp"
#include "storage/inplace.hpp"
#include "storage/inplace/patch_shared.hpp"
#include "storage/stman_bytes.hpp"

namespace tavorine::inplace {

namespace {

namespace sb = stman::bytes;


// Consecutive buckets are read and written together up to about this many bytes.
constexpr std::uint64_t kBucketRunBytes = 8 << 20;

// Writes the pieces one after the other from `offset` on, in as few system calls as the
// vector limit allows; the pieces are consumed.
Status<InplaceError> write_pieces_at(int fd, const std::string& path, std::uint64_t offset, std::vector<iovec>& pieces) {
  std::uint64_t total = 0;
  for (const iovec& v : pieces) total += v.iov_len;
  if (auto saved = datafile::before_change(fd, offset, total); !saved) return fail(InplaceError::io(path, saved.error().code));
  std::size_t i = 0;
  while (i < pieces.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(pieces.size() - i, IOV_MAX));
    const ssize_t wrote = ::pwritev(fd, pieces.data() + i, n, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(InplaceError::io(path, errno));
    }
    if (wrote == 0) return fail(InplaceError::io(path, EIO));
    offset += static_cast<std::uint64_t>(wrote);
    // Steps past what was written, a piece written in part keeping its rest.
    for (auto left = static_cast<std::size_t>(wrote); left > 0;) {
      iovec& v = pieces[i];
      const std::size_t take = std::min(left, v.iov_len);
      v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + take;
      v.iov_len -= take;
      left -= take;
      if (v.iov_len == 0) ++i;
    }
    while (i < pieces.size() && pieces[i].iov_len == 0) ++i;
  }
  return {};
}

using Span = std::pair<std::uint64_t, std::span<const std::uint8_t>>;  // file offset, bytes

// Writes byte ranges into a file (none overlapping). Ranges close together (cells of
// consecutive rows, a few bytes of bucket slack or record head apart) are written as one
// run in one go: their bytes and, in between, the file's own bytes through a mapping of
// it, which the caller keeps unchanged meanwhile; nothing is read into a buffer first.
// Ranges outside the mapping are written alone.
Status<InplaceError> write_spans(int fd, const std::string& path, std::vector<Span> spans) {
  constexpr std::uint64_t kGap = 4096;
  if (!std::is_sorted(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; }))
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].first + spans[i - 1].second.size())
      return fail(InplaceError::writes_overlap(path, spans[i].first));
  }
  std::optional<datafile::Buffer> mapped;
  if (auto opened = datafile::Buffer::open(path)) mapped.emplace(std::move(*opened));
  const std::uint64_t mapped_size = mapped ? mapped->size() : 0;
  std::vector<iovec> pieces;
  for (std::size_t g = 0; g < spans.size();) {
    const std::uint64_t start = spans[g].first;
    std::uint64_t end = start + spans[g].second.size();
    pieces.assign(1, iovec{const_cast<std::uint8_t*>(spans[g].second.data()), spans[g].second.size()});
    std::size_t next = g + 1;
    for (; next < spans.size(); ++next) {
      const auto& [at, bytes] = spans[next];
      if (at - end > kGap || at > mapped_size) break;
      if (at > end) pieces.push_back({const_cast<std::uint8_t*>(mapped->bytes().data() + end), at - end});
      // Pieces that follow one another in memory as in the file (a block's rows over
      // consecutive buckets) are one piece: the kernel's cost goes by pieces.
      iovec& last = pieces.back();
      if (at == end && static_cast<const std::uint8_t*>(last.iov_base) + last.iov_len == bytes.data()) {
        last.iov_len += bytes.size();
      } else {
        pieces.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
      }
      end = at + bytes.size();
    }
    TV_CHECK(write_pieces_at(fd, path, start, pieces));
    g = next;
  }
  return {};
}

// Writes record runs: each record its stored head, then its elements from the block.
// Small records (a flag cell's few bytes) are put together in a bounded buffer, records
// of consecutive runs that follow one another in the file with them, and written in one
// call per buffer; large ones go from where they are, a bounded group per call.
Status<InplaceError> write_record_runs(int fd, const std::string& path, const std::vector<RecordRun>& runs) {
  constexpr std::uint64_t kRecordsPerCall = IOV_MAX / 2;
  constexpr std::uint64_t kSmallRecord = 512;
  constexpr std::uint64_t kGather = std::uint64_t{1} << 20;
  Bytes gathered;
  std::uint64_t gathered_at = 0;
  auto write_gathered = [&]() -> Status<InplaceError> {
    if (!gathered.empty()) TV_CHECK(write_at(fd, path, gathered_at, gathered));
    gathered.clear();
    return {};
  };
  std::vector<iovec> pieces;
  for (const auto& run : runs) {
    if (run.stride() <= kSmallRecord) {
      const std::uint64_t stride = run.stride();
      for (std::uint64_t k = 0; k < run.count;) {
        const std::uint64_t at = run.at + k * stride;
        if (!gathered.empty() && (gathered_at + gathered.size() != at || gathered.size() + stride > kGather))
          TV_CHECK(write_gathered());
        if (gathered.empty()) gathered_at = at;
        const std::uint64_t n = std::min(run.count - k, std::max<std::uint64_t>(1, (kGather - gathered.size()) / stride));
        const std::size_t from = gathered.size();
        gathered.resize(from + n * stride);
        sb::lay_records(*run.head, run.elements + k * run.cell_bytes, run.cell_bytes, n, gathered.data() + from);
        k += n;
      }
      continue;
    }
    TV_CHECK(write_gathered());
    for (std::uint64_t k = 0; k < run.count;) {
      const std::uint64_t n = std::min(run.count - k, kRecordsPerCall);
      pieces.clear();
      for (std::uint64_t j = k; j < k + n; ++j) {
        pieces.push_back({const_cast<std::uint8_t*>(run.head->data()), run.head->size()});
        pieces.push_back({const_cast<std::uint8_t*>(run.elements + j * run.cell_bytes), run.cell_bytes});
      }
      TV_CHECK(write_pieces_at(fd, path, run.at + k * run.stride(), pieces));
      k += n;
    }
  }
  return write_gathered();
}

// Encodes and writes the text runs, last: their slots lie in no other write, but a
// bucket with bit patches, or bytes between two spans, are written whole from what they
// held before. Consecutive runs are gathered into a bounded buffer and written together
// where they follow one another in the file.
Status<InplaceError> write_text_runs(int fd, const std::string& path, const SsmPatchPlan& plan) {
  constexpr std::uint64_t kGather = std::uint64_t{1} << 20;
  Bytes gathered;
  std::uint64_t gathered_at = 0;
  for (const TextRun& run : plan.text_runs) {
    const std::uint64_t at = ssm::kHeaderAreaSize + std::uint64_t{run.bucket} * plan.bucket_size + run.offset;
    const std::uint64_t length = run.count * run.cell_bytes;
    if (!gathered.empty() && (gathered_at + gathered.size() != at || gathered.size() + length > kGather)) {
      TV_CHECK(write_at(fd, path, gathered_at, gathered));
      gathered.clear();
    }
    if (gathered.empty()) gathered_at = at;
    const std::size_t from = gathered.size();
    gathered.resize(from + length);
    for (std::uint64_t k = 0; k < run.count; ++k) {
      if (!ssm::encode_text_cell(plan.big_endian, run.max_length, run.block->text(run.index + k),
                                 gathered.data() + from + k * run.cell_bytes))
        return fail(InplaceError::text_does_not_fit(path, run.block->text(run.index + k).size()));
    }
  }
  if (!gathered.empty()) TV_CHECK(write_at(fd, path, gathered_at, gathered));
  return {};
}

// Fails when two of the byte ranges [start, end) meet.
Status<InplaceError> check_disjoint(const std::string& path, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return fail(InplaceError::writes_overlap(path, ranges[i].first));
  return {};
}

// Buckets with bit patches, read from `from`, patched with the byte writes that fall in
// them (`patched`) and written whole into `to`.
Status<InplaceError> write_bit_buckets(int from, int to, const std::string& path, const SsmPatchPlan& plan,
                                       const std::map<std::uint32_t, std::vector<const BucketWrite*>>& patched,
                                       const std::function<std::span<const std::uint8_t>(const BucketWrite&)>& bytes_of) {
  const std::uint64_t bucket_size = plan.bucket_size;
  const std::uint64_t run_limit = std::max<std::uint64_t>(1, kBucketRunBytes / std::max<std::uint64_t>(bucket_size, 1));
  auto bucket_at = [&](std::uint64_t bucket) { return ssm::kHeaderAreaSize + bucket * bucket_size; };
  Bytes bytes;
  for (auto it = plan.bits.begin(); it != plan.bits.end();) {
    // A run of consecutive buckets, read at once.
    auto last = it;
    std::uint64_t count = 1;
    for (auto next = std::next(it); next != plan.bits.end() && next->first == last->first + 1 && count < run_limit;
         ++next, ++count)
      last = next;
    bytes.resize(count * bucket_size);
    auto got = datafile::pread_full(from, bytes, bucket_at(it->first));
    if (!got) return fail(InplaceError::io(path, got.error().code));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(*got), bytes.end(), 0);
    for (auto b = it; b != std::next(last); ++b) {
      std::uint8_t* bucket = bytes.data() + (b->first - it->first) * bucket_size;
      for (const auto& [byte, masks] : b->second.bytes) {
        if (byte < bucket_size) bucket[byte] = static_cast<std::uint8_t>((bucket[byte] | masks.first) & ~masks.second);
      }
      if (auto writes = patched.find(b->first); writes != patched.end()) {
        for (const BucketWrite* w : writes->second) sb::copy(bucket + w->offset, bytes_of(*w).data(), w->length);
      }
    }
    TV_CHECK(write_at(to, path, bucket_at(it->first), bytes));
    it = std::next(last);
  }
  return {};
}


using Range = std::pair<std::uint64_t, std::uint64_t>;  // [start, end)

// The byte ranges of the data file that the plan writes without reading them first (its
// spans and text runs), ascending and merged.
std::vector<Range> written_ranges(const SsmPatchPlan& plan, const std::vector<Span>& spans) {
  std::vector<Range> ranges;
  ranges.reserve(spans.size() + plan.text_runs.size());
  for (const auto& [at, bytes] : spans) ranges.emplace_back(at, at + bytes.size());
  for (const TextRun& run : plan.text_runs) {
    const std::uint64_t at = ssm::kHeaderAreaSize + std::uint64_t{run.bucket} * plan.bucket_size + run.offset;
    ranges.emplace_back(at, at + run.count * run.cell_bytes);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Whether a new file costs less than a patch of the open file `fd` in place. A patch
// writes each changed byte once, and before that the flush's journal copies the old
// bytes it keeps; a new file writes every byte once (the unchanged ones copied from the
// old file), and the journal keeps the old file by a link. `read_and_written` bytes are
// changed apart from `written` (buckets with bit patches).
Result<bool, InplaceError> rewrite_pays(int fd, const std::string& path, std::uint64_t size,
                                        const std::vector<Range>& written, std::uint64_t read_and_written) {
  auto kept = datafile::undo_saved_up_to(fd);
  if (!kept) return fail(InplaceError::io(path, kept.error().code));
  if (!*kept || size == 0) return false;
  const std::uint64_t saved_size = **kept;
  std::uint64_t changed = std::min(read_and_written, size);
  std::uint64_t saved = std::min(read_and_written, saved_size);
  for (const auto& [start, end] : written) {
    changed += std::min(end, size) - std::min(start, size);
    saved += std::min(end, saved_size) - std::min(start, saved_size);
  }
  return size - std::min(changed, size) < saved;
}

// Copies the bytes of `from` that no write of `written` covers into `to`, at the same
// offsets, up to `size`.
Status<InplaceError> copy_unwritten(int from, int to, const std::string& path, std::uint64_t size,
                                    const std::vector<Range>& written) {
  constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
  Bytes buffer;
  std::uint64_t at = 0;
  auto copy_to = [&](std::uint64_t end) -> Status<InplaceError> {
    for (end = std::min(end, size); at < end;) {
      buffer.resize(std::min(kChunk, end - at));
      auto got = datafile::pread_full(from, buffer, at);
      if (!got) return fail(InplaceError::io(path, got.error().code));
      if (*got == 0) return fail(InplaceError::io(path, EIO));
      TV_CHECK(write_at(to, path, at, std::span<const std::uint8_t>(buffer.data(), *got)));
      at += *got;
    }
    return {};
  };
  for (const auto& [start, end] : written) {
    TV_CHECK(copy_to(start));
    at = std::max(at, end);
  }
  return copy_to(size);
}

// The bytes a bucket write puts in place: from the plan's arena or from outside it.
std::span<const std::uint8_t> write_bytes(const SsmPatchPlan& plan, const BucketWrite& w) {
  return std::span<const std::uint8_t>(w.external != nullptr ? w.external : plan.arena.data() + w.at, w.length);
}

// The plan's bucket writes by the way they reach the file. Buckets with bit patches are
// read, patched and written whole (with their byte writes); every other write goes
// straight to its place as a span.
struct RoutedWrites {
  std::map<std::uint32_t, std::vector<const BucketWrite*>> patched;
  std::deque<BucketWrite> parts;  // the pieces of writes that cross such a bucket
  std::vector<Span> spans;
};

Status<InplaceError> route_writes(const SsmPatchPlan& plan, const std::string& path, RoutedWrites& out) {
  const std::uint64_t bucket_size = plan.bucket_size;
  auto bucket_at = [&](std::uint64_t bucket) { return ssm::kHeaderAreaSize + bucket * bucket_size; };
  out.spans.reserve(plan.writes.size());
  for (const auto& w : plan.writes) {
    if (w.length == 0) continue;
    if (w.offset >= bucket_size || std::uint64_t{w.bucket} + (w.offset + w.length - 1) / bucket_size > UINT32_MAX)
      return fail(InplaceError::cell_outside_bucket(path, w.length, w.offset, w.bucket));
    const std::uint64_t last_bucket = w.bucket + (w.offset + w.length - 1) / bucket_size;
    const auto bits = plan.bits.lower_bound(w.bucket);
    if (bits == plan.bits.end() || bits->first > last_bucket) {
      out.spans.emplace_back(bucket_at(w.bucket) + w.offset, write_bytes(plan, w));
      continue;
    }
    // Bucket by bucket: the pieces in buckets with bit patches go with those.
    for (std::uint64_t done = 0; done < w.length;) {
      const auto bucket = static_cast<std::uint32_t>(w.bucket + (w.offset + done) / bucket_size);
      const std::uint64_t offset = (w.offset + done) % bucket_size;
      const std::uint64_t n = std::min(w.length - done, bucket_size - offset);
      const BucketWrite part{bucket, offset, w.at + done, n, w.external != nullptr ? w.external + done : nullptr};
      if (plan.bits.contains(bucket)) {
        out.patched[bucket].push_back(&out.parts.emplace_back(part));
      } else {
        out.spans.emplace_back(bucket_at(bucket) + offset, write_bytes(plan, part));
      }
      done += n;
    }
  }
  return {};
}

// The array records file's new runs and overwritten records, checked not to overlap.
// REQUIRES: the gate held for writing.
Status<InplaceError> write_records_file(const std::string& dir, const SsmPatchPlan& plan, std::vector<Span> overwrites) {
  if (overwrites.empty() && plan.record_runs.empty()) return {};
  const std::string records = fmt::format("{}/table.f{}i", dir, plan.seq);
  if (!plan.record_runs.empty()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(plan.record_runs.size() + overwrites.size());
    for (const auto& run : plan.record_runs) ranges.emplace_back(run.at, run.end());
    for (const auto& [at, bytes] : overwrites) ranges.emplace_back(at, at + bytes.size());
    TV_CHECK(check_disjoint(records, std::move(ranges)));
  }
  auto records_fd = TV_TRY(open_rw(records));
  TV_CHECK(write_record_runs(records_fd.get(), records, plan.record_runs));
  return write_spans(records_fd.get(), records, std::move(overwrites));
}

}  // namespace

Result<std::uint64_t, InplaceError> file_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(InplaceError::io(path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Writes a new file of `size` bytes through `fill` and renames it over `path`: a reader,
// or a writer killed halfway, has the whole old file or the whole new one, and the
// flush's journal keeps the old file by a link instead of a copy of its bytes.
Status<InplaceError> replace_whole(const std::string& path, std::uint64_t size,
                                   const std::function<Status<InplaceError>(int)>& fill) {
  std::optional<InplaceError> failure;
  auto replaced = datafile::write_atomic_with(path, size, [&](int out_fd) -> Status<datafile::OsError> {
    if (auto written = fill(out_fd); !written) {
      failure = std::move(written).error();
      return fail(datafile::OsError{EIO});
    }
    return {};
  });
  if (!replaced) return fail(failure ? std::move(*failure) : InplaceError::io(path, replaced.error().code));
  return {};
}


Status<InplaceError> apply_ssm_patch(const std::string& dir, SsmPatchPlan plan) {
  std::optional<ArrayFile> array_file;
  std::vector<Span> overwrites;
  for (auto& write : plan.records) {
    if (write.overwrite) {
      overwrites.emplace_back(*write.overwrite, write.record);
      continue;
    }
    if (!array_file) array_file = TV_TRY(ArrayFile::open(dir, plan.seq, plan.big_endian));
    const auto at = TV_TRY(array_file->push(write.record));
    Bytes slot(ssm::kArrayRefSize);
    byte_order::store<std::uint64_t>(slot.data(), at, plan.big_endian);
    plan.queue(write.bucket, write.slot_offset, slot);
  }
  const std::string path = fmt::format("{}/table.f{}", dir, plan.seq);
  auto fd = TV_TRY(open_rw(path));
  RoutedWrites routed;
  TV_CHECK(route_writes(plan, path, routed));

  // The records the buckets will point at are complete before any bucket does.
  auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  if (array_file) TV_CHECK(std::move(*array_file).finish_gate_held());
  TV_CHECK(write_records_file(dir, plan, std::move(overwrites)));
  auto write_data = [&](int out_fd) -> Status<InplaceError> {
    TV_CHECK(write_bit_buckets(fd.get(), out_fd, path, plan, routed.patched,
                               [&](const BucketWrite& w) { return write_bytes(plan, w); }));
    // After the patched buckets, so bytes of theirs written again between two spans are
    // their new ones.
    TV_CHECK(write_spans(out_fd, path, std::move(routed.spans)));
    return write_text_runs(out_fd, path, plan);
  };
  const std::uint64_t size = TV_TRY(file_size(fd.get(), path));
  const auto written = written_ranges(plan, routed.spans);
  if (!TV_TRY(rewrite_pays(fd.get(), path, size, written, plan.bits.size() * plan.bucket_size)))
    return write_data(fd.get());
  return replace_whole(path, size, [&](int out_fd) -> Status<InplaceError> {
    TV_CHECK(copy_unwritten(fd.get(), out_fd, path, size, written));
    return write_data(out_fd);
  });
}

}  // namespace tavorine::inplace
