// Builds small table directories for tests through the storage managers' own encoders:
// table.dat, one data file per manager (StandardStMan with its array file,
// IncrementalStMan, tiled header and tile file), and optionally table.lock with a
// synchronisation record. Header-only and free of the test framework, so the fuzz entry
// can use it too.
//
//   TableFixture fx(/*big_endian=*/false, /*nrow=*/3);
//   fx.ssm({{TableFixture::scalar("ID", DataType::Int), {Int(1), Int(2), Int(3)}}});
//   fx.write(dir);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "values/tabledat.hpp"
#include "storage/ism.hpp"
#include "table/lockfile.hpp"
#include "values/record.hpp"
#include "storage/ssm.hpp"
#include "table/table.hpp"
#include "values/tabledesc.hpp"
#include "storage/tsm.hpp"

namespace tavorine::testing {

// An array cell of `shape` (NumPy order) holding `data`.
template <class T>
record::RecordValue array_of(std::vector<std::uint32_t> shape, std::vector<T> data) {
  return record::RecordValue(record::ArrayValue{std::move(shape), record::ArrayData(std::move(data))});
}

// One column and its cells, row by row; an absent cell is never written (tiled and
// indirect StandardStMan arrays keep it unstored; elsewhere the column default is stored).
struct FixtureColumn {
  tabledesc::ColumnDesc desc;
  std::vector<std::optional<record::RecordValue>> cells;
};

namespace fixture_detail {

inline std::string message_of(const std::string& s) { return s; }
template <class E>
std::string message_of(const E& e) {
  return e.message();
}
// The value of an encoder's result; a failure is a fault of the fixture itself.
template <class R>
auto check(R result) {
  if (!result) throw std::logic_error("fixture encoder failed: " + message_of(result.error()));
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*result);
}

}  // namespace fixture_detail

// How a StandardStMan is laid out where files of other software differ from the layout
// this system creates: a bucket size and rows per bucket of the writer's choosing,
// buckets partly filled, columns spread over several indexes whose buckets lie between
// each other's, an array file whose records start with a reference count (version 1),
// and the header of an older version. Texts longer than 8 bytes and String arrays go to
// string buckets after the data buckets; the index follows, over as many chained
// buckets as it needs.
struct SsmLayout {
  std::uint32_t bucket_size = 0;  // 0: the smallest that holds the rows, at least min_bucket_size
  std::uint32_t min_bucket_size = 64;
  std::vector<std::uint32_t> rows_per_bucket{ssm::kRowsPerBucket};  // one entry per index
  std::vector<std::uint32_t> column_index;  // the index of each column; missing: index 0
  std::uint32_t array_file_version = 0;
  std::uint32_t header_version = ssm::kHeaderVersion;
  bool cells_by_row = false;  // records and texts a row at a time, not a column at a time
  // Rows of the buckets in turn (taken cyclically, each at most the rows per bucket), as
  // rows removed leave buckets partly filled; empty: every bucket full.
  std::vector<std::uint32_t> fill;
  std::string name;  // the manager's name; empty: "SSM<seq>"
};

class TableFixture {
 public:
  using DataType = record::DataType;
  using Bytes = std::vector<std::uint8_t>;

  // Managers are numbered from first_seq on.
  TableFixture(bool big_endian, std::uint64_t nrow, std::uint32_t first_seq = 0)
      : big_(big_endian), nrow_(nrow), first_seq_(first_seq) {}

  static tabledesc::ColumnDesc scalar(std::string name, DataType type,
                                      std::string dm_type = "StandardStMan",
                                      std::int32_t max_length = 0) {
    tabledesc::ColumnDesc d;
    d.name = std::move(name);
    d.data_manager_type = std::move(dm_type);
    d.data_type = type;
    d.max_length = max_length;
    d.kind = tabledesc::ScalarColumn{tabledesc::zero_of(type)};
    return d;
  }
  // shape: stored order (first axis fastest), as descriptions keep it.
  static tabledesc::ColumnDesc array(std::string name, DataType type, std::string dm_type,
                                     std::optional<std::vector<std::int64_t>> shape,
                                     bool direct = false) {
    tabledesc::ColumnDesc d = scalar(std::move(name), type, std::move(dm_type));
    d.kind = tabledesc::ArrayColumn{};
    d.shape = shape;
    d.ndim = shape ? static_cast<std::int32_t>(shape->size()) : -1;
    d.option = direct ? 1 : 0;
    return d;
  }

  // One StandardStMan holding these columns, 32 rows per bucket, named "SSM<seq>" unless
  // named here, in buckets of at least `min_bucket_size` bytes.
  TableFixture& ssm(const std::vector<FixtureColumn>& columns, std::string name = "",
                    std::uint32_t min_bucket_size = 64) {
    SsmLayout layout;
    layout.name = std::move(name);
    layout.min_bucket_size = min_bucket_size;
    return ssm(columns, layout);
  }

  // One StandardStMan holding these columns, laid out as `layout` says.
  TableFixture& ssm(const std::vector<FixtureColumn>& columns, const SsmLayout& layout) {
    const std::uint32_t seq = next_seq();
    const std::size_t nindex = layout.rows_per_bucket.size();
    if (nindex == 0 || std::ranges::find(layout.rows_per_bucket, 0u) != layout.rows_per_bucket.end()) {
      throw std::logic_error("every index needs rows in its buckets");
    }
    // Each column's index, and its slot in the buckets of that index.
    std::vector<std::uint32_t> index_of(columns.size(), 0);
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint64_t> used(nindex, 0);
    std::vector<std::uint32_t> index_columns(nindex, 0);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if (j < layout.column_index.size()) index_of[j] = layout.column_index[j];
      if (index_of[j] >= nindex) throw std::logic_error("column of an index the layout lacks");
      const std::uint32_t g = index_of[j];
      offsets.push_back(static_cast<std::uint32_t>(used[g]));
      used[g] += (ssm_bits_per_row(columns[j].desc) * layout.rows_per_bucket[g] + 7) / 8;
      ++index_columns[g];
    }
    const std::uint64_t widest = *std::ranges::max_element(used);
    const std::uint32_t bucket_size = layout.bucket_size != 0
        ? layout.bucket_size
        : static_cast<std::uint32_t>(std::max<std::uint64_t>(widest, layout.min_bucket_size));
    if (widest > bucket_size) throw std::logic_error("the rows of a bucket do not fit the bucket size");
    // Bucket i of every index in turn: the buckets of one index lie between another's,
    // as a writer that adds the rows of several indexes together leaves them.
    // A bucket holds its index's rows per bucket, or fewer where the layout's fill says so.
    std::vector<Bytes> buckets;
    std::vector<std::vector<std::uint64_t>> last_rows(nindex);
    std::vector<std::vector<std::uint32_t>> bucket_nrs(nindex);
    std::vector<std::vector<CellPlace>> places(nindex);  // per index, each row's place (offset unset)
    for (std::uint64_t i = 0;; ++i) {
      bool added = false;
      for (std::size_t g = 0; g < nindex; ++g) {
        const std::uint64_t first = places[g].size();
        if (first >= nrow_) continue;
        std::uint64_t n = layout.rows_per_bucket[g];
        if (!layout.fill.empty()) n = std::clamp<std::uint64_t>(layout.fill[i % layout.fill.size()], 1, n);
        n = std::min(n, nrow_ - first);
        const auto bucket = static_cast<std::uint32_t>(buckets.size());
        for (std::uint64_t k = 0; k < n; ++k) places[g].push_back({0, k, bucket});
        last_rows[g].push_back(first + n - 1);
        bucket_nrs[g].push_back(bucket);
        buckets.emplace_back(bucket_size, 0);
        added = true;
      }
      if (!added) break;
    }
    // Array file: u32 version, u64 length, 4 bytes zero, then records.
    Bytes array_file(ssm::kArrayFileHeaderSize, 0);
    Bytes version;
    ssm_store(version, layout.array_file_version, 4);
    std::memcpy(array_file.data(), version.data(), 4);
    bool has_array_file = false;
    StringBuckets strings(buckets, bucket_size);
    const auto put_cell = [&](std::size_t j, std::uint64_t row) {
      const auto& c = columns[j];
      if (row >= c.cells.size()) return;
      CellPlace place = places[index_of[j]][row];
      place.offset = offsets[j];
      if (put_ssm_cell(c, row, place, layout.array_file_version, buckets, array_file, strings)) has_array_file = true;
    };
    // Records and texts in the order the cells are put: a column at a time, or a row at
    // a time (one record of each column after the other).
    for (std::uint64_t outer = 0; outer < (layout.cells_by_row ? nrow_ : columns.size()); ++outer) {
      for (std::uint64_t inner = 0; inner < (layout.cells_by_row ? columns.size() : nrow_); ++inner) {
        if (layout.cells_by_row) put_cell(inner, outer);
        else put_cell(outer, inner);
      }
    }
    // The indexes one after the other, in chained buckets after the others.
    Bytes index;
    for (std::size_t g = 0; g < nindex; ++g) {
      const Bytes one = ssm::encode_ssm_index(big_, layout.rows_per_bucket[g], index_columns[g], last_rows[g],
                                              bucket_nrs[g]);
      index.insert(index.end(), one.begin(), one.end());
    }
    ssm::SsmHeader h;
    h.version = layout.header_version;
    h.big_endian = big_;
    h.bucket_size = bucket_size;
    h.index_length = static_cast<std::uint32_t>(index.size());
    h.nr_indices = static_cast<std::uint32_t>(nindex);
    h.last_string_bucket = strings.last();
    append_ssm_index_buckets(index, h, buckets);
    h.nr_buckets = static_cast<std::uint32_t>(buckets.size());
    Bytes file = ssm::encode_ssm_header(h);
    file.resize(ssm::kHeaderAreaSize, 0);
    for (const auto& b : buckets) file.insert(file.end(), b.begin(), b.end());
    files_[fmt_name(seq, "")] = std::move(file);
    if (has_array_file) {
      Bytes length;
      ssm_store(length, array_file.size());
      std::memcpy(array_file.data() + 4, length.data(), 8);
      files_[fmt_name(seq, "i")] = std::move(array_file);
    }
    tabledat::StandardStMan blob;
    blob.name = layout.name.empty() ? "SSM" + std::to_string(seq) : layout.name;
    blob.column_offsets = offsets;
    blob.column_index_map = index_of;
    add_manager("StandardStMan", seq, tabledat::write_standard_stman(blob), columns);
    return *this;
  }

  // One IncrementalStMan holding these scalar columns; rows split over as many buckets
  // as their values need. With a name, table.dat keeps it in the manager's blob, laid out
  // here byte by byte: magic, then the "ISM" v3 object holding the name (big-endian).
  TableFixture& ism(const std::vector<FixtureColumn>& columns, std::uint32_t bucket_size = ism::kBucketSize,
                    const std::string& name = "") {
    const std::uint32_t seq = next_seq();
    std::vector<ism::WriteIsmColumn> all;
    for (const auto& c : columns) {
      ism::WriteIsmColumn w{{}, ism::value_width(c.desc.data_type)};
      for (std::uint64_t row = 0; row < nrow_; ++row) {
        const auto value = row < c.cells.size() && c.cells[row] ? *c.cells[row] : tabledesc::zero_of(c.desc.data_type);
        const Bytes cell = fixture_detail::check(ssm::encode_scalar_cell(big_, 0, c.desc.data_type, value));
        w.values.insert(w.values.end(), cell.begin(), cell.end());
      }
      all.push_back(std::move(w));
    }
    std::vector<Bytes> buckets;
    std::vector<std::uint64_t> start_rows;
    for (std::uint64_t first = 0; first < nrow_;) {
      // The largest run of rows from `first` that one bucket holds.
      std::uint64_t n = nrow_ - first;
      for (;;) {
        std::vector<ism::WriteIsmColumn> part;
        for (const auto& w : all) {
          part.push_back({Bytes(w.values.begin() + static_cast<std::ptrdiff_t>(first * w.width),
                                w.values.begin() + static_cast<std::ptrdiff_t>((first + n) * w.width)),
                          w.width});
        }
        if (auto bucket = ism::encode_ism_bucket(big_, bucket_size, n, part)) {
          buckets.push_back(std::move(*bucket));
          break;
        }
        if (n == 1) throw std::logic_error("ISM row does not fit a bucket");
        n /= 2;
      }
      start_rows.push_back(first);
      first += n;
    }
    start_rows.push_back(nrow_);
    std::vector<std::uint32_t> bucket_nrs;
    for (std::uint32_t b = 0; b < buckets.size(); ++b) bucket_nrs.push_back(b);
    ism::IsmHeader h;
    h.big_endian = big_;
    h.bucket_size = bucket_size;
    h.nr_buckets = static_cast<std::uint32_t>(buckets.size());
    Bytes file = ism::encode_ism_header(h);
    file.resize(ism::kHeaderAreaSize, 0);
    for (const auto& b : buckets) file.insert(file.end(), b.begin(), b.end());
    const Bytes index = ism::encode_ism_index(big_, start_rows, bucket_nrs);
    file.insert(file.end(), index.begin(), index.end());
    files_[fmt_name(seq, "")] = std::move(file);
    Bytes blob;
    if (!name.empty()) {
      auto be32 = [&](std::uint64_t v) {
        for (int s = 24; s >= 0; s -= 8) blob.push_back(static_cast<std::uint8_t>(v >> s));
      };
      be32(0xBEBEBEBE);
      be32(4 + 4 + 3 + 4 + 4 + name.size());  // object length, from this field on
      be32(3);
      blob.insert(blob.end(), {'I', 'S', 'M'});
      be32(3);  // version
      be32(name.size());
      blob.insert(blob.end(), name.begin(), name.end());
    }
    add_manager("IncrementalStMan", seq, std::move(blob), columns);
    return *this;
  }

  // One tiled manager ("TiledColumnStMan" or "TiledShapeStMan") holding one array
  // column of fixed shape in the layout this system writes.
  TableFixture& tiled(std::string_view manager_type, const FixtureColumn& column) {
    const std::uint32_t seq = next_seq();
    const auto& shape = *column.desc.shape;
    const auto layout = fixture_detail::check(tsm::tsm_layout(shape, column.desc.data_type, nrow_));
    tsm::TsmHeaderParams p;
    p.manager_type = std::string(manager_type);
    p.hypercolumn = column.desc.name + "_HC";
    p.cell_shape = shape;
    p.row_count = nrow_;
    p.data_file_length = layout.file_length();
    p.rows_per_tile = layout.rows_per_tile;
    p.sequence_number = seq;
    p.element_type = column.desc.data_type;
    p.tiledstman_v1 = big_;
    files_[fmt_name(seq, "")] = fixture_detail::check(tsm::tsm_header(p));
    Bytes tiles(layout.file_length(), 0);
    const auto composer = fixture_detail::check(tsm::TileComposer::make(shape, std::nullopt, column.desc.data_type,
                                                        layout.rows_per_tile));
    for (std::uint64_t row = 0; row < nrow_ && row < column.cells.size(); ++row) {
      if (!column.cells[row]) continue;
      const Bytes cell = fixture_detail::check(tsm::tsm_encode_cell(big_, column.desc.data_type,
                                                    *column.cells[row]->get_if<record::ArrayValue>()));
      fixture_detail::check(composer.place(tiles, row, cell));
    }
    const int file_number = manager_type == tsm::kTiledShapeStMan ? 1 : 0;
    files_[fmt_name(seq, "_TSM" + std::to_string(file_number))] = std::move(tiles);
    add_manager(std::string(manager_type), seq, {}, {column});
    return *this;
  }

  // A manager of any type with the given files ("table.f{seq}" + suffix -> bytes).
  TableFixture& manager(std::string type_name, const std::vector<tabledesc::ColumnDesc>& columns,
                        const std::map<std::string, Bytes>& files_by_suffix = {}) {
    const std::uint32_t seq = next_seq();
    for (const auto& [suffix, bytes] : files_by_suffix) files_[fmt_name(seq, suffix)] = bytes;
    std::vector<FixtureColumn> bound;
    for (const auto& d : columns) bound.push_back({d, {}});
    Bytes blob;
    if (type_name == "StandardStMan") {  // table.dat parses this manager's blob
      tabledat::StandardStMan ssm;
      ssm.column_offsets.assign(columns.size(), 0);
      ssm.column_index_map.assign(columns.size(), 0);
      blob = tabledat::write_standard_stman(ssm);
    }
    add_manager(std::move(type_name), seq, std::move(blob), bound);
    return *this;
  }

  // The sequence number the next manager gets.
  std::uint32_t next_manager_seq() const { return next_seq(); }
  tabledesc::TableDesc& desc() { return desc_; }
  std::map<std::string, Bytes>& files() { return files_; }

  Bytes table_dat() const {
    return fixture_detail::check(tabledat::build_table_dat_with_seq_count(big_, nrow_, desc_, dms_, column_seqs_,
                                                           next_seq()));
  }

  // Writes table.dat and every data file into `dir` (created when missing).
  void write(const std::string& dir) const {
    std::filesystem::create_directories(dir);
    write_file(dir + "/table.dat", table_dat());
    for (const auto& [name, bytes] : files_) write_file(dir + "/" + name, bytes);
  }

  // table.lock: no waiters, then the record when given (260 zero bytes otherwise).
  static Bytes lock_file_bytes(const std::optional<lockfile::TableSyncData>& sync) {
    Bytes out(lockfile::kNewFileSize, 0);
    if (!sync) return out;
    const Bytes record = lockfile::encode_sync_record(*sync);
    for (int s = 0; s < 4; ++s) out.push_back(static_cast<std::uint8_t>(record.size() >> (24 - 8 * s)));
    out.insert(out.end(), record.begin(), record.end());
    return out;
  }

  static void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }

 private:

  std::uint32_t next_seq() const { return first_seq_ + static_cast<std::uint32_t>(dms_.size()); }
  static std::string fmt_name(std::uint32_t seq, const std::string& suffix) {
    return "table.f" + std::to_string(seq) + suffix;
  }
  // v as `bytes` bytes in the table's byte order.
  void ssm_store(Bytes& out, std::uint64_t v, int bytes = 8) const {
    for (int i = 0; i < bytes; ++i) {
      const int shift = big_ ? 8 * (bytes - 1 - i) : 8 * i;
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  static void store_be32(std::uint8_t* at, std::uint32_t v) {
    for (int s = 0; s < 4; ++s) at[s] = static_cast<std::uint8_t>(v >> (24 - 8 * s));
  }

  // String buckets appended to a StandardStMan's buckets: a 16-byte big-endian head (0,
  // bytes used, bytes free, the bucket a text continues in or -1), then the data. A text
  // goes where the last one ended and runs on into new buckets as far as it needs.
  class StringBuckets {
   public:
    StringBuckets(std::vector<Bytes>& buckets, std::uint32_t bucket_size) : buckets_(buckets), size_(bucket_size) {
      if (size_ <= ssm::kStringBucketHeaderSize) size_ = 0;
    }
    // Where the text starts: (bucket, offset in its data).
    std::pair<std::int32_t, std::int32_t> put(const Bytes& text) {
      if (size_ == 0) throw std::logic_error("buckets too small for texts");
      if (current_ < 0 || used(current_) == capacity()) open_bucket();
      const std::pair<std::int32_t, std::int32_t> at{current_, static_cast<std::int32_t>(used(current_))};
      for (std::size_t done = 0;;) {
        const std::uint32_t u = used(current_);
        const std::size_t take = std::min<std::size_t>(text.size() - done, capacity() - u);
        Bytes& b = buckets_[current_];
        std::memcpy(b.data() + ssm::kStringBucketHeaderSize + u, text.data() + done, take);
        store_be32(b.data() + 4, static_cast<std::uint32_t>(u + take));
        store_be32(b.data() + 8, static_cast<std::uint32_t>(capacity() - u - take));
        done += take;
        if (done == text.size()) return at;
        const std::int32_t from = current_;
        open_bucket();
        store_be32(buckets_[from].data() + 12, static_cast<std::uint32_t>(current_));
      }
    }
    std::int32_t last() const { return current_; }

   private:
    std::uint32_t capacity() const { return size_ - ssm::kStringBucketHeaderSize; }
    std::uint32_t used(std::int32_t b) const {
      const std::uint8_t* p = buckets_[b].data() + 4;
      return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    void open_bucket() {
      Bytes b(size_, 0);
      store_be32(b.data() + 8, capacity());
      store_be32(b.data() + 12, 0xFFFFFFFFu);
      current_ = static_cast<std::int32_t>(buckets_.size());
      buckets_.push_back(std::move(b));
    }
    std::vector<Bytes>& buckets_;
    std::uint32_t size_;
    std::int32_t current_ = -1;
  };

  // Where a row's cell goes: the column's slot offset in a bucket, the row's
  // place among the rows of its bucket, and that bucket's number.
  struct CellPlace {
    std::uint32_t offset;
    std::uint64_t k;
    std::uint32_t bucket;
  };
  static void put(Bytes& bucket, std::uint64_t at, const Bytes& data) {
    if (at + data.size() > bucket.size()) throw std::logic_error("cell outside bucket");
    std::memcpy(bucket.data() + at, data.data(), data.size());
  }
  // Bits a row takes in its column's slot.
  static std::uint64_t ssm_bits_per_row(const tabledesc::ColumnDesc& d) {
    if (!d.is_array()) {
      return d.data_type == DataType::Bool ? 1 : 8 * ssm::scalar_cell_width(d.data_type, d.max_length);
    }
    if (ssm::is_direct_array(d)) return ssm::direct_cell_bits(d);
    return 8 * (d.data_type == DataType::String ? ssm::kStringRefSize : ssm::kArrayRefSize);
  }
  static record::RecordValue default_array(const tabledesc::ColumnDesc& d) {
    return table::default_cell_value(d).value();
  }
  // Row `row` of column c into its slot (`place`): an indirect array goes to the end of
  // the array file (after a reference count of 1 when the file's version is not 0), its
  // offset into the slot; a String array, serialized, and a text longer than 8 bytes go
  // to string buckets, a reference to them into the slot. True when the array file grew.
  bool put_ssm_cell(const FixtureColumn& c, std::uint64_t row, const CellPlace& place,
                    std::uint32_t array_file_version, std::vector<Bytes>& buckets, Bytes& array_file,
                    StringBuckets& strings) const {
    const auto& cell = c.cells[row];
    const std::uint64_t k = place.k;
    // Taken again after each string put, which may add buckets.
    const auto bucket_of = [&]() -> Bytes& { return buckets[place.bucket]; };
    const std::uint64_t width = ssm_bits_per_row(c.desc) / 8;
    const std::uint32_t offset = place.offset;
    if (!c.desc.is_array()) {
      const auto value = cell.value_or(tabledesc::zero_of(c.desc.data_type));
      if (c.desc.data_type == DataType::Bool) {
        if (*value.get_if<bool>()) bucket_of()[offset + k / 8] |= std::uint8_t(1u << (k % 8));
        return false;
      }
      const std::string* text = value.get_if<std::string>();
      if (text && c.desc.max_length < 1 && text->size() > ssm::kInlineStringMax) {
        const Bytes ref = string_reference(strings, Bytes(text->begin(), text->end()));
        put(bucket_of(), offset + k * width, ref);
        return false;
      }
      put(bucket_of(), offset + k * width,
          fixture_detail::check(ssm::encode_scalar_cell(big_, c.desc.max_length, c.desc.data_type, value)));
    } else if (c.desc.data_type == DataType::String) {
      if (cell) {
        const Bytes ref = string_reference(strings, serialized_strings(*cell));
        put(bucket_of(), offset + k * width, ref);
      }
    } else if (ssm::is_direct_array(c.desc)) {
      const auto value = cell.value_or(default_array(c.desc));
      const auto& arr = *value.get_if<record::ArrayValue>();
      const Bytes data = fixture_detail::check(ssm::encode_array_data(big_, arr));
      const std::uint64_t bit = k * ssm::direct_cell_bits(c.desc);
      auto slot = std::span<std::uint8_t>(bucket_of()).subspan(offset);
      if (!tsm::or_bytes_at(slot.subspan(bit / 8), data, bit % 8)) throw std::logic_error("slot");
    } else if (cell) {
      const std::uint64_t at = array_file.size();
      if (array_file_version != 0) ssm_store(array_file, 1, 4);  // the reference count
      const Bytes record = fixture_detail::check(ssm::encode_array_record(big_, c.desc.data_type,
                                                          *cell->get_if<record::ArrayValue>()));
      array_file.insert(array_file.end(), record.begin(), record.end());
      Bytes ref;
      ssm_store(ref, at);
      put(bucket_of(), offset + k * 8, ref);
      return true;
    }
    return false;
  }
  // The 12-byte reference (bucket, offset, length; table order) to `bytes` put in
  // string buckets.
  Bytes string_reference(StringBuckets& strings, const Bytes& bytes) const {
    const auto [bucket, at] = strings.put(bytes);
    Bytes ref;
    ssm_store(ref, static_cast<std::uint32_t>(bucket), 4);
    ssm_store(ref, static_cast<std::uint32_t>(at), 4);
    ssm_store(ref, bytes.size(), 4);
    return ref;
  }
  // A String array as string buckets hold it, big-endian: u32 ndim, the extents first
  // axis first, u32 1, then each element's u32 length and bytes.
  static Bytes serialized_strings(const record::RecordValue& cell) {
    const auto& array = *cell.get_if<record::ArrayValue>();
    Bytes out(4);
    store_be32(out.data(), static_cast<std::uint32_t>(array.shape.size()));
    const auto append = [&](std::uint32_t v) {
      out.resize(out.size() + 4);
      store_be32(out.data() + out.size() - 4, v);
    };
    for (auto it = array.shape.rbegin(); it != array.shape.rend(); ++it) append(*it);
    append(1);
    for (const auto& text : std::get<std::vector<std::string>>(array.data.storage())) {
      append(static_cast<std::uint32_t>(text.size()));
      out.insert(out.end(), text.begin(), text.end());
    }
    return out;
  }
  // The index in buckets chained after the data buckets (each: 4 bytes 0xFF, the next
  // index bucket big-endian or -1, then the index's next part), noted in the header.
  static void append_ssm_index_buckets(const Bytes& index, ssm::SsmHeader& h, std::vector<Bytes>& buckets) {
    const std::uint64_t per_bucket = h.bucket_size - ssm::kIndexBucketHeaderSize;
    const std::uint64_t n_index = std::max<std::uint64_t>(1, (index.size() + per_bucket - 1) / per_bucket);
    h.nr_idx_buckets = static_cast<std::uint32_t>(n_index);
    h.idx_bucket_offset = 0;
    h.first_idx_bucket = static_cast<std::int32_t>(buckets.size());
    for (std::uint64_t i = 0; i < n_index; ++i) {
      Bytes b(h.bucket_size, 0);
      std::memset(b.data(), 0xFF, 4);
      const std::int32_t next = i + 1 < n_index ? static_cast<std::int32_t>(buckets.size() + 1) : -1;
      for (int s = 0; s < 4; ++s) b[4 + s] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(next) >> (24 - 8 * s));
      const std::uint64_t from = i * per_bucket;
      const std::uint64_t n = std::min<std::uint64_t>(per_bucket, index.size() - from);
      std::memcpy(b.data() + 8, index.data() + from, n);
      buckets.push_back(std::move(b));
    }
  }
  void add_manager(std::string type_name, std::uint32_t seq, Bytes blob,
                   const std::vector<FixtureColumn>& columns) {
    dms_.push_back({std::move(type_name), std::move(blob), seq});
    for (const auto& c : columns) {
      desc_.columns.push_back(c.desc);
      column_seqs_.push_back(seq);
    }
  }

  bool big_;
  std::uint64_t nrow_;
  std::uint32_t first_seq_ = 0;
  tabledesc::TableDesc desc_;
  std::vector<tabledat::DmBlob> dms_;
  std::vector<std::uint32_t> column_seqs_;
  std::map<std::string, Bytes> files_;
};

}  // namespace tavorine::testing

