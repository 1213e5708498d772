/*
 * Converts a table's root file, and the storage-manager blobs inside it, between bytes and
 * structs, always through big-endian streams. Parsing runs in stream order with one shared reader:
 * the root header, then the table description, then the column set, whose layout can only be
 * followed with that description at hand. Building emits the same sections in the same order, so a
 * change to one side's sequence has to be matched on the other. Each stage has its own error type,
 * and TableDatError wraps whichever stage failed.
 */
#include "values/tabledat.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "values/types.hpp"

namespace tavorine::tabledat {

ColumnSetError ColumnSetError::unexpected_object(std::string found, std::string expected) {
  ColumnSetError e;
  e.kind = Kind::UnexpectedObject;
  e.found = std::move(found);
  e.expected = std::move(expected);
  return e;
}

ColumnSetError ColumnSetError::plain_column_version(std::uint32_t version) {
  ColumnSetError e;
  e.kind = Kind::PlainColumnVersion;
  e.version = version;
  return e;
}

// The manager type travels in `expected`, although the message prints "SSM" as the expected name
// and the manager type after "for".
ColumnSetError ColumnSetError::blob_type(std::string found, std::string manager_type) {
  ColumnSetError e;
  e.kind = Kind::BlobType;
  e.found = std::move(found);
  e.expected = std::move(manager_type);
  return e;
}

// Reuses the two string fields: `found` carries the column name and `expected` the shape already
// rendered as text, which is why message() quotes only the first.
ColumnSetError ColumnSetError::bad_shape(std::string column, const std::vector<std::int64_t>& shape) {
  ColumnSetError e;
  e.kind = Kind::BadShape;
  e.found = std::move(column);
  e.expected = types::debug_text(shape);
  return e;
}

std::string ColumnSetError::message() const {
  switch (kind) {
    case Kind::AipsIo: return aipsio.message();
    case Kind::UnexpectedObject:
      return fmt::format("unexpected object type {}, expected {}", text::quoted(found), text::quoted(expected));
    case Kind::PlainColumnVersion: return fmt::format("unsupported PlainColumn class version {}", version);
    case Kind::BlobType:
      return fmt::format("data-manager blob has type {}, expected \"SSM\" for {}", text::quoted(found),
                         text::quoted(expected));
    case Kind::BadShape:
      return fmt::format("column {} has shape {} in table.dat, which no cell can have", text::quoted(found), expected);
  }
  // Reached only if `kind` holds a value outside the enumerators, since each case above returns.
  return {};
}

// Reads a nested object, so no magic is expected before it (the `false` argument). The type name
// is checked before the count is read; otherwise the bytes of some other object would be taken as
// an element count. The object's version is not examined.
ColumnSetResult<std::vector<std::uint32_t>> read_block_u32(aipsio::Reader& r) {
  aipsio::ObjectHeader header = TV_TRY(r.read_object_start(false));
  if (header.type_name != "Block")
    return fail(ColumnSetError::unexpected_object(std::move(header.type_name), "Block"));
  const std::uint32_t count = TV_TRY(r.read_u32());
  std::vector<std::uint32_t> out;
  TV_CHECK(r.read_numbers(count, out));
  return out;
}

ColumnSetResult<StandardStMan> parse_standard_stman(std::span<const std::uint8_t> blob,
                                                     std::string_view manager_type) {
  // The blob gets a reader of its own, starting at the blob's first byte and expecting a magic
  // there, independent of the position in any enclosing stream.
  aipsio::Reader r(blob, /*little_endian=*/false);
  aipsio::ObjectHeader header = TV_TRY(r.read_object_start(true));
  if (header.type_name != "SSM")
    return fail(ColumnSetError::blob_type(std::move(header.type_name), std::string(manager_type)));
  StandardStMan ssm;
  ssm.name = TV_TRY(r.read_string());
  ssm.column_offsets = TV_TRY(read_block_u32(r));
  ssm.column_index_map = TV_TRY(read_block_u32(r));
  return ssm;
}

namespace {
// Counterpart of read_block_u32: the element count precedes the elements, and an empty list is
// written as a count of 0 with nothing after it.
void put_block_u32(aipsio::Writer& w, const std::vector<std::uint32_t>& values) {
  w.put_object_start("Block", 1);
  w.put_u32(static_cast<std::uint32_t>(values.size()));
  w.put_numbers(std::span<const std::uint32_t>(values));
  w.put_object_end();
}
}  // namespace

std::vector<std::uint8_t> write_standard_stman(const StandardStMan& ssm) {
  aipsio::Writer w(/*little_endian=*/false);
  // The magic goes only before the outermost object; the two Blocks nested below are written
  // without one, as the reader expects.
  w.put_u32(aipsio::kMagic);
  w.put_object_start("SSM", 2);
  w.put_string(ssm.name);
  put_block_u32(w, ssm.column_offsets);
  put_block_u32(w, ssm.column_index_map);
  w.put_object_end();
  return std::move(w).take();
}

// Every failure, whether an unreadable header, another type name or an unreadable name string,
// gives the same empty result, so a caller cannot tell them apart. Bytes after the name are not
// looked at.
std::optional<std::string> ism_blob_name(std::span<const std::uint8_t> blob) {
  aipsio::Reader r(blob, /*little_endian=*/false);
  auto header = r.read_object_start(true);
  if (!header || header->type_name != "ISM") return std::nullopt;
  auto name = r.read_string();
  if (!name) return std::nullopt;
  return std::move(*name);
}

// ---- table.dat --------------------------------------------------------------------

namespace {
constexpr std::string_view kRootType = "Table";
constexpr std::string_view kTableType = "PlainTable";
// Both the value written before each column and the only one read_column_set accepts.
constexpr std::uint32_t kColumnClassVersion = 2;
// The negative sign marks the newer layout: -2 is read back as version 2, which is followed by a
// u32 row count.
constexpr std::int32_t kWrittenColumnSetVersion = -2;
}  // namespace

std::string TableDatHeaderError::message() const {
  switch (kind) {
    case Kind::AipsIo: return aipsio.message();
    case Kind::RootType: return fmt::format("table.dat root object has type {}, expected \"Table\"", text::quoted(found));
    case Kind::Version: return fmt::format("unsupported table.dat version {} (versions up to 3 are supported)", value);
    case Kind::Endian: return fmt::format("invalid endianness flag {} in table.dat (expected 0 or 1)", value);
  }
  return {};
}

TableDatError TableDatError::from_header(TableDatHeaderError e) {
  TableDatError out;
  out.kind = Kind::Header;
  out.header = std::move(e);
  return out;
}
TableDatError TableDatError::from_desc(tabledesc::TableDescError e) {
  TableDatError out;
  out.kind = Kind::Desc;
  out.desc = std::move(e);
  return out;
}
TableDatError TableDatError::from_columns(ColumnSetError e) {
  TableDatError out;
  out.kind = Kind::Columns;
  out.columns = std::move(e);
  return out;
}
TableDatError TableDatError::io(std::string os_text) {
  TableDatError out;
  out.kind = Kind::Io;
  out.text = std::move(os_text);
  return out;
}
TableDatError TableDatError::storage(std::string detail) {
  TableDatError out;
  out.kind = Kind::Storage;
  out.text = std::move(detail);
  return out;
}
TableDatError TableDatError::from_aipsio(aipsio::AipsIoError e) {
  TableDatError out;
  out.kind = Kind::AipsIo;
  out.aipsio = std::move(e);
  return out;
}

std::string TableDatError::message() const {
  switch (kind) {
    case Kind::Header: return header.message();
    case Kind::Desc: return desc.message();
    case Kind::Columns: return columns.message();
    case Kind::Io: return text;
    case Kind::Storage: return fmt::format("storage error: {}", text);
    case Kind::AipsIo: return aipsio.message();
  }
  return {};
}

namespace {

// Needed because TableDatHeaderError has no converting constructor from AipsIoError. `kind` is
// left at its default, which is already AipsIo.
TableDatHeaderError header_aipsio(aipsio::AipsIoError e) {
  TableDatHeaderError h;
  h.aipsio = std::move(e);
  return h;
}

// The "Table" header up to the table type: fills nrow, version and big_endian.
Result<std::string, TableDatHeaderError> read_root(aipsio::Reader& r, TableDat& dat) {
  aipsio::ObjectHeader header = TV_TRY_MAP(r.read_object_start(true), header_aipsio);
  TableDatHeaderError e;
  if (header.type_name != kRootType) {
    e.kind = TableDatHeaderError::Kind::RootType;
    e.found = std::move(header.type_name);
    return fail(std::move(e));
  }
  // The version has to be settled before going on, as it decides the width of the row count and so
  // the position of everything after it.
  if (header.version != 2 && header.version != 3) {
    e.kind = TableDatHeaderError::Kind::Version;
    e.value = header.version;
    return fail(std::move(e));
  }
  dat.version = header.version;
  dat.nrow = header.version == 2 ? TV_TRY_MAP(r.read_u32(), header_aipsio) : TV_TRY_MAP(r.read_u64(), header_aipsio);
  const std::uint32_t endian = TV_TRY_MAP(r.read_u32(), header_aipsio);
  if (endian > 1) {
    e.kind = TableDatHeaderError::Kind::Endian;
    e.value = endian;
    return fail(std::move(e));
  }
  // The flag describes the data files only; this stream goes on being read as big-endian whatever
  // it says.
  dat.big_endian = endian == 0;
  return TV_TRY_MAP(r.read_string(), header_aipsio);
}

ColumnSetResult<ColumnSet> read_column_set(aipsio::Reader& r, const tabledesc::TableDesc& desc) {
  ColumnSet cs;
  const std::int32_t word = TV_TRY(r.read_i32());
  // The first word is either a row count or a negated version. For example, 1000 means version 1
  // with 1000 rows and no further count, -2 means version 2 with a u32 count next, and -3 means a
  // u64 count followed by two more words.
  if (word >= 0) {
    cs.version = 1;
    cs.nrow = static_cast<std::uint64_t>(word);
  } else {
    // Widened before negating because the lowest i32, -2147483648, has no positive i32
    // counterpart; the result 2147483648 still fits the u32 version.
    cs.version = static_cast<std::uint32_t>(-static_cast<std::int64_t>(word));
    if (cs.version <= 2) {
      cs.nrow = TV_TRY(r.read_u32());
    } else {
      cs.nrow = TV_TRY(r.read_u64());
      // Kept exactly as read and not interpreted here; the optional stays empty for versions below
      // 3.
      const std::int32_t a = TV_TRY(r.read_i32());
      const std::int32_t b = TV_TRY(r.read_i32());
      cs.v3_words = std::pair{a, b};
    }
  }
  cs.seq_count = TV_TRY(r.read_u32());
  const std::uint32_t manager_count = TV_TRY(r.read_u32());
  // Each entry takes at least a name count and a sequence number.
  cs.dms.reserve(std::min<std::size_t>(manager_count, r.remaining() / 8));
  for (std::uint32_t i = 0; i < manager_count; ++i) {
    DataManager dm;
    dm.type_name = TV_TRY(r.read_string());
    dm.seq = TV_TRY(r.read_u32());
    cs.dms.push_back(std::move(dm));
  }
  cs.columns.reserve(desc.columns.size());
  // No column count is read here, so the description decides how many entries to read, and
  // is_array() decides whether a shape flag follows. A description that disagreed with the stream
  // would shift every later read.
  for (const tabledesc::ColumnDesc& column : desc.columns) {
    const std::uint32_t class_version = TV_TRY(r.read_u32());
    if (class_version != kColumnClassVersion) return fail(ColumnSetError::plain_column_version(class_version));
    ColumnInfo info;
    info.name = TV_TRY(r.read_string());
    // Skips the u32 that build_table_dat_with_seq_count writes as 1; its value is not checked.
    TV_CHECK(r.skip(4));
    info.dm_seq = TV_TRY(r.read_i32());
    if (column.is_array()) {
      const std::uint8_t flag = TV_TRY(r.read_u8());
      // Only bit 0 counts: a flag of 3 is followed by a shape just as 1 is, while 2 leaves the
      // shape unset.
      if (flag & 1) {
        info.shape = TV_TRY(r.read_iposition());
        if (!tabledesc::shape_element_count(*info.shape))
          return fail(ColumnSetError::bad_shape(info.name, *info.shape));
      }
    }
    cs.columns.push_back(std::move(info));
  }
  // Blobs come after all the columns, in the order of the manager list rather than by sequence
  // number.
  for (DataManager& dm : cs.dms) {
    const std::uint32_t length = TV_TRY(r.read_u32());
    // Taking the full length first moves the outer reader to the next blob, however many of these
    // bytes the StandardStMan parser uses.
    const auto bytes = TV_TRY(r.read_bytes(length));
    if (dm.type_name == "StandardStMan")
      dm.blob = TV_TRY(parse_standard_stman(bytes, "StandardStMan"));
    else
      dm.blob = Blob(bytes.begin(), bytes.end());
  }
  return cs;
}

}  // namespace

// The three calls share one reader and must stay in this order. The first failure ends the parse,
// and no partly filled TableDat is returned.
Result<TableDat, TableDatError> parse_table_dat(std::span<const std::uint8_t> bytes) {
  aipsio::Reader r(bytes, /*little_endian=*/false);
  TableDat dat;
  dat.table_type = TV_TRY_MAP(read_root(r, dat), TableDatError::from_header);
  dat.desc = TV_TRY_MAP(tabledesc::parse_table_desc(r), TableDatError::from_desc);
  dat.columnset = TV_TRY_MAP(read_column_set(r, dat.desc), TableDatError::from_columns);
  return dat;
}

Result<Blob, std::string> build_table_dat_with_seq_count(bool big_endian, std::uint64_t nrow,
                                                          const tabledesc::TableDesc& desc,
                                                          const std::vector<DmBlob>& dms,
                                                          const std::vector<std::uint32_t>& column_dm_seqs,
                                                          std::uint32_t seq_count) {
  // The largest count accepted is 4294967295, so the two u32 casts of `nrow` below lose nothing.
  if (nrow >= kMaxWritableRows) return fail(std::string("row count exceeds the u32 range of a v2 ColumnSet"));
  // The column loop indexes this list by column position, so the lengths are compared before
  // anything is written.
  if (column_dm_seqs.size() != desc.columns.size())
    return fail(fmt::format("table.dat needs one data-manager number per column: {} given for {} columns",
                            column_dm_seqs.size(), desc.columns.size()));
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(kRootType, 2);
  w.put_u32(static_cast<std::uint32_t>(nrow));
  // The flag is inverted relative to the parameter: 0 stands for big-endian.
  w.put_u32(big_endian ? 0 : 1);
  w.put_string(kTableType);
  if (auto status = tabledesc::write_table_desc(w, desc); !status) return fail(status.error().message());
  w.put_i32(kWrittenColumnSetVersion);
  w.put_u32(static_cast<std::uint32_t>(nrow));
  w.put_u32(seq_count);
  w.put_u32(static_cast<std::uint32_t>(dms.size()));
  for (const DmBlob& dm : dms) {
    w.put_string(dm.type_name);
    w.put_u32(dm.seq);
  }
  for (std::size_t i = 0; i < desc.columns.size(); ++i) {
    const tabledesc::ColumnDesc& column = desc.columns[i];
    w.put_u32(kColumnClassVersion);
    w.put_string(column.name);
    w.put_u32(1);
    w.put_u32(column_dm_seqs[i]);
    if (column.is_array()) {
      // Array columns always get the flag, even without a fixed shape; a missing shape becomes an
      // empty position, which is read back as a present but empty shape.
      w.put_u8(1);
      w.put_iposition(column.shape.value_or(std::vector<std::int64_t>{}));
    }
  }
  // Has to walk `dms` in the same order as the name list above, because a blob carries no sequence
  // number to match it to its manager.
  for (const DmBlob& dm : dms) {
    w.put_u32(static_cast<std::uint32_t>(dm.blob.size()));
    w.put_bytes(dm.blob);
  }
  // Closes the root object only here, since the description and the whole column set lie inside
  // it.
  w.put_object_end();
  return std::move(w).take();
}

}  // namespace tavorine::tabledat
