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
    const std::uint32_t seq = next_seq();
    constexpr std::uint32_t rows = ssm::kRowsPerBucket;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint64_t> slot_bytes;
    std::uint64_t total = 0;
    for (const auto& c : columns) {
      offsets.push_back(static_cast<std::uint32_t>(total));
      const std::uint64_t bits = ssm_bits_per_row(c.desc);
      slot_bytes.push_back((bits * rows + 7) / 8);
      total += slot_bytes.back();
    }
    const std::uint32_t bucket_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(total, min_bucket_size));
    std::vector<Bytes> buckets;
    std::vector<std::uint64_t> last_rows;
    std::vector<std::uint32_t> bucket_nrs;
    for (std::uint64_t first = 0; first < nrow_; first += rows) {
      last_rows.push_back(std::min(nrow_, first + rows) - 1);
      bucket_nrs.push_back(static_cast<std::uint32_t>(buckets.size()));
      buckets.emplace_back(bucket_size, 0);
    }
    // Array file: u32 version 0, u64 length, 4 bytes zero, then records.
    Bytes array_file(ssm::kArrayFileHeaderSize, 0);
    bool has_array_file = false;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const auto& c = columns[j];
      for (std::uint64_t row = 0; row < nrow_ && row < c.cells.size(); ++row) {
        if (put_ssm_cell(c, row, offsets[j], slot_bytes[j], buckets[row / rows], array_file)) has_array_file = true;
      }
    }
    // Index in chained buckets after the data buckets.
    const Bytes index = ssm::encode_ssm_index(big_, rows, static_cast<std::uint32_t>(columns.size()),
                                              last_rows, bucket_nrs);
    ssm::SsmHeader h;
    h.big_endian = big_;
    h.bucket_size = bucket_size;
    h.index_length = static_cast<std::uint32_t>(index.size());
    h.nr_indices = 1;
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
    blob.name = name.empty() ? "SSM" + std::to_string(seq) : name;
    blob.column_offsets = offsets;
    blob.column_index_map.assign(columns.size(), 0);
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
  void ssm_store(Bytes& out, std::uint64_t v) const {
    for (int i = 0; i < 8; ++i) {
      const int shift = big_ ? 56 - 8 * i : 8 * i;
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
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
  // Row `row` of column c into its slot of `bucket` (the slot at `offset`, `slot_bytes`
  // for the bucket's rows); an indirect array goes to the end of the array file, its
  // offset into the slot. True when the array file grew.
  bool put_ssm_cell(const FixtureColumn& c, std::uint64_t row, std::uint32_t offset, std::uint64_t slot_bytes,
                    Bytes& bucket, Bytes& array_file) const {
    constexpr std::uint32_t rows = ssm::kRowsPerBucket;
    const auto& cell = c.cells[row];
    const std::uint64_t k = row % rows;
    if (!c.desc.is_array()) {
      const auto value = cell.value_or(tabledesc::zero_of(c.desc.data_type));
      if (c.desc.data_type == DataType::Bool) {
        if (*value.get_if<bool>()) bucket[offset + k / 8] |= std::uint8_t(1u << (k % 8));
        return false;
      }
      put(bucket, offset + k * (slot_bytes / rows),
          fixture_detail::check(ssm::encode_scalar_cell(big_, c.desc.max_length, c.desc.data_type, value)));
    } else if (ssm::is_direct_array(c.desc)) {
      const auto value = cell.value_or(default_array(c.desc));
      const auto& arr = *value.get_if<record::ArrayValue>();
      const Bytes data = fixture_detail::check(ssm::encode_array_data(big_, arr));
      const std::uint64_t bit = k * ssm::direct_cell_bits(c.desc);
      auto slot = std::span<std::uint8_t>(bucket).subspan(offset);
      if (!tsm::or_bytes_at(slot.subspan(bit / 8), data, bit % 8)) throw std::logic_error("slot");
    } else if (cell) {
      const std::uint64_t at = array_file.size();
      const Bytes record = fixture_detail::check(ssm::encode_array_record(big_, c.desc.data_type,
                                                          *cell->get_if<record::ArrayValue>()));
      array_file.insert(array_file.end(), record.begin(), record.end());
      Bytes ref;
      ssm_store(ref, at);
      put(bucket, offset + k * 8, ref);
      return true;
    }
    return false;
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

