// Opening images, reading their rasters and metadata, and the images error type.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/raster.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"

namespace tavorine::images::image {

namespace {

// Gives one Image interface over three sources: an image table on disk, a FITS file and a raster
// in memory. Image::open picks between the first two by the kind of path, and the methods then
// branch on the variant in source_. Table rasters have a fast path: with_raw_cell lends the stored
// bytes, in the file's byte order, to raw_into, with_stored_floats and read_big_endian_chunks, and
// a false from it means that the raster must be got another way. The shape recorded at opening is
// what later reads are checked against.
constexpr const char* kNoRasterColumn = "no raster (array) column in the image table";
constexpr const char* kRasterNotArray = "the raster cell is not an array";
constexpr const char* kNoCoords = "the image table has no coords keyword";

// The kind of a path, symbolic links followed; a path whose metadata cannot be read is
// neither.
enum class PathKind { Directory, RegularFile, Other };

PathKind path_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathKind::Other;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  if (S_ISREG(st.st_mode)) return PathKind::RegularFile;
  return PathKind::Other;
}

// The first array column of the description.
std::optional<std::size_t> raster_column_of(const tabledesc::TableDesc& desc) {
  for (std::size_t i = 0; i < desc.columns.size(); ++i) {
    if (desc.columns[i].is_array()) return i;
  }
  return std::nullopt;
}

// The raster is the cell in row 0. It is read whole, and the array is moved out of the record
// value to spare a copy of the pixels.
Result<ArrayValue, ImageError> read_raster_cell(const TableImage& image) {
  RecordValue cell = TV_TRY(image.table->getcell(image.raster_column, 0));
  auto* array = cell.get_if<ArrayValue>();
  if (array == nullptr) return fail(ImageError::invalid(image.path, kRasterNotArray));
  return std::move(*array);
}

// "'unit'" unless it already stands between single quotes.
std::string quoted_unit(std::string bare) {
  // The length test matters for a lone quote, which is front and back at once and would otherwise
  // pass as already quoted. An empty unit becomes ''.
  if (bare.size() >= 2 && bare.front() == '\'' && bare.back() == '\'') return bare;
  return fmt::format("'{}'", bare);
}

template <class T>
Status<ImageError> converted_into(const std::string& path, const ArrayValue& raster, std::span<T> out) {
  // convert_into tests the kind as well, but testing it here first means that its false below can
  // only stand for a different element count.
  if (!raster::is_numeric(raster.data.kind())) {
    return fail(ImageError::invalid(path, fmt::format("cannot read a raster of {} elements as numbers",
                                                      types::element_kind_name(raster.data.kind()))));
  }
  if (!raster::convert_into(raster.data, out)) {
    return fail(ImageError::invalid(
        path, fmt::format("the raster holds {} elements, expected {}", raster.data.size(), out.size())));
  }
  return {};
}

// Hands the stored bytes of the raster cell (the file's byte order; `count` Float or
// Double elements) to use(bytes, single), straight from the tiled or standard storage
// manager's mapped file. False when the raw gather does not serve the column as Float
// or Double.
template <class Use>
Result<bool, ImageError> with_raw_cell(const TableImage& image, std::uint64_t count, Use&& use,
                                       table::RawDirect direct = {}) {
  const table::Table& table = *image.table;
  const tabledesc::ColumnDesc& column = table.desc().columns[image.raster_column];
  const bool single = column.data_type == types::DataType::Float;
  // These cases give false and not an error, so that the caller can fall back on an ordinary read.
  // A table without rows is among them, which leaves the missing cell for that read to report.
  if (!(single || column.data_type == types::DataType::Double) || !column.shape ||
      !table.raw_column_supported(image.raster_column) || table.nrow() == 0) {
    return false;
  }
  const std::size_t element_bytes = single ? 4 : 8;
  // used says that the cell was accepted, called that the sink ran at all, and refused carries an
  // ImageError past gather_raw, whose sink can only return a TableReadError.
  bool used = false;
  bool called = false;
  std::optional<ImageError> refused;
  auto sink = [&](std::uint64_t, const table::RawCell& cell) -> Status<table::TableReadError> {
    called = true;
    // The table is not locked: a raster rewritten since the image was opened may have
    // another shape; nothing is used then.
    if (cell.bits || cell.repeated || cell.bytes.size() / element_bytes != count ||
        cell.bytes.size() % element_bytes != 0) {
      return {};
    }
    used = true;
    Status<ImageError> done;
    // The callback may take the whole RawCell, as raw_into does to release its pages by span, or
    // just the address of the bytes. Its signature decides which it is given.
    if constexpr (std::is_invocable_v<Use, const table::RawCell&, bool>) {
      done = use(cell, single);
    } else {
      done = use(cell.bytes.data(), single);
    }
    if (!done) {
      // The table error returned here only stops the gather. The caller gets refused instead,
      // which is why refused is tested before gathered below.
      refused = std::move(done).error();
      return fail(table::TableReadError::not_readable(column.name, "stopped by its reader"));
    }
    return {};
  };
  // A direct destination is kept only if it is exactly as large as the cell: 12 Float elements
  // need 48 bytes. Otherwise it is cleared and the bytes go through the sink.
  if (direct.cell_bytes != count * element_bytes) direct = {};
  auto gathered = table.gather_raw(image.raster_column, 0, 1, table::RawSink(sink, direct));
  if (refused) return fail(std::move(*refused));
  TV_CHECK(gathered);
  // A cell the gather did not hand on went whole to the direct destination.
  if (direct.base != nullptr && !called) used = true;
  // The column was served raw by this point, so a cell of the wrong size is an error and not a
  // false, and the caller does not go on to an ordinary read.
  if (!used) {
    return fail(ImageError::invalid(image.path, fmt::format("the raster cell does not hold the {} elements "
                                                            "of the image shape {}",
                                                            count, raster::shape_text<std::uint64_t>(image.shape))));
  }
  return true;
}

// The raster cell converted into `out`; false as with_raw_cell.
template <class T>
Result<bool, ImageError> raw_into(const TableImage& image, std::span<T> out, bool out_big_endian) {
  const bool stored_big = image.table->big_endian();
  const bool stored_single = image.table->desc().columns[image.raster_column].data_type == types::DataType::Float;
  // Stored bytes of the destination's type and byte order may be gathered straight into it.
  table::RawDirect direct;
  // No conversion is needed only if both type and order agree. A big-endian Float table read as
  // big-endian floats qualifies; read as native floats on a little-endian host, it goes through
  // the callback below and is swapped there.
  if (stored_big == out_big_endian && stored_single == std::is_same_v<T, float>) {
    direct = {.base = reinterpret_cast<std::uint8_t*>(out.data()), .cell_bytes = out.size_bytes()};
  }
  return with_raw_cell(
      image, out.size(),
      [&](const table::RawCell& cell, bool single) -> Status<ImageError> {
        // The callback may run even when a direct destination was offered, so equal type and order
        // are handled here too, with a unit of 1 that makes swap_copy a plain copy.
        if (single == std::is_same_v<T, float>) {
          // Copied (swapped) a piece at a time, the piece's mapped pages let go after it:
          // a raster read costs no more memory than its own bytes.
          constexpr std::size_t kPiece = std::size_t{2} << 20;
          auto* to = reinterpret_cast<std::uint8_t*>(out.data());
          const std::size_t unit = stored_big == out_big_endian ? 1 : sizeof(T);
          // kPiece is a multiple of both 4 and 8, so no element is split between two pieces and
          // each piece can be swapped by itself. A raster of 5 MiB is copied as 2, 2 and 1 MiB.
          // with_raw_cell has already matched the cell's size to out, which keeps subspan in
          // range.
          for (std::size_t done = 0; done < out.size_bytes();) {
            const auto piece = cell.bytes.subspan(done, std::min(kPiece, out.size_bytes() - done));
            byte_order::swap_copy(to + done, piece.data(), piece.size(), unit);
            image.table->drop_data_file_pages(piece, true);
            done += piece.size();
          }
        } else if (single) {
          // Reached only when the stored type is not T: decode_stored then loads each element,
          // casts it and stores it in the order asked for.
          raster::decode_stored<float>(cell.bytes.data(), out.size(), stored_big, out.data(), out_big_endian);
        } else {
          raster::decode_stored<double>(cell.bytes.data(), out.size(), stored_big, out.data(), out_big_endian);
        }
        return {};
      },
      direct);
}

// The raster's shape (NumPy order) when the column has a fixed shape and the raw gather
// serves it, checked against the stored cell's byte count without decoding or copying
// the cell; nothing for other columns, which are read whole to learn their shape.
Result<std::optional<std::vector<std::uint64_t>>, ImageError> raw_cell_shape(const TableImage& image) {
  const table::Table& table = *image.table;
  const tabledesc::ColumnDesc& column = table.desc().columns[image.raster_column];
  const auto kind = types::element_kind_of(column.data_type);
  // More kinds pass here than in with_raw_cell, which serves Float and Double alone. An Int raster
  // can thus have its shape found without decoding, yet its pixels are later read whole and
  // converted.
  if (!column.shape || !kind || !raster::is_numeric(*kind) || !table.raw_column_supported(image.raster_column)) {
    return std::nullopt;
  }
  // A cell that is not there is the read error a decoding read would give.
  if (table.nrow() == 0) return fail(table::TableReadError::row_out_of_range(0, column.name));
  std::vector<std::uint64_t> shape;
  // The column description lists the axes in the reverse of NumPy's order, so a described shape of
  // [4, 3] becomes [3, 4]. A length that is negative or beyond 32 bits leaves the shape to the
  // full read.
  for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
    if (*it < 0 || *it > std::int64_t{UINT32_MAX}) return std::nullopt;
    shape.push_back(static_cast<std::uint64_t>(*it));
  }
  const auto count = raster::element_count(shape);
  const auto bits = table::raw_element_bits(column.data_type);
  std::uint64_t expected = 0;
  // The byte count that the cell must have: 12 Float elements of 32 bits make 48 bytes. Elements
  // that are not whole bytes, or a product that overflows, give nothing.
  if (!count || !bits || *bits % 8 != 0 || __builtin_mul_overflow(*count, *bits / 8, &expected)) return std::nullopt;
  bool whole = false;
  auto sink = [&](std::uint64_t, const table::RawCell& cell) -> Status<table::TableReadError> {
    // Only lengths are compared. If the sink never runs or the cell differs, whole stays false and
    // the caller decodes the cell to learn its actual shape.
    whole = !cell.bits && !cell.repeated && cell.bytes.size() == expected;
    return {};
  };
  TV_CHECK(table.gather_raw(image.raster_column, 0, 1, sink, table::RawGrouping::Lengths));
  if (!whole) return std::nullopt;
  return shape;
}

// Tries the cheapest route first: raw table bytes, then a FITS decode straight into out, then a
// conversion from memory, and last a full getdata followed by a conversion. The raw route returns
// at once because its bytes already have the order asked for; the others leave native values,
// which are reordered at the end.
template <class T>
Status<ImageError> read_into_impl(const Image& image, std::span<T> out,
                                  bool out_big_endian = byte_order::kHostBigEndian) {
  const auto expected = raster::element_count(image.shape());
  if (!expected || *expected != out.size()) {
    return fail(ImageError::invalid(image.path(), fmt::format("read_into: room for {} elements, the image has {}",
                                                              out.size(), expected.value_or(0))));
  }
  if (const auto* t = std::get_if<TableImage>(&image.source())) {
    if (TV_TRY(raw_into(*t, out, out_big_endian))) return {};
  }
  // decode_into serves only a destination of the type the file decodes to. A file that decodes to
  // Double but is wanted as float takes the last branch, as does a table that the raw route did
  // not serve.
  if (const auto* f = std::get_if<FitsImageInfo>(&image.source());
      f && (fits::decoded_type(f->fits.layout()) == fits::Decoded::Float) == std::is_same_v<T, float>) {
    TV_CHECK(f->fits.decode_into(out));
  } else if (const auto* m = std::get_if<MemoryImage>(&image.source())) {
    TV_CHECK(converted_into(image.path(), m->raster, out));
  } else {
    const ArrayValue raster = TV_TRY(image.getdata());
    TV_CHECK(converted_into(image.path(), raster, out));
  }
  // Must stay after the branches above and off the raw route, which would otherwise be swapped
  // twice. Only the float form is called with an order other than the host's.
  if constexpr (std::is_same_v<T, float>) byte_order::to_order(out, out_big_endian);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

ImageError ImageError::no_such_image(std::string_view path) { return NoSuchImage{std::string(path)}; }

ImageError ImageError::invalid(std::string_view path, std::string message) {
  return Invalid{std::string(path), std::move(message)};
}

std::string ImageError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NoSuchImage>) {
          // A file name need not be valid UTF-8, so paths pass through lossy_utf8 before they
          // enter a message.
          return fmt::format("{}: no such image (not an image table directory or a FITS file)",
                             text::lossy_utf8(e.path));
        } else if constexpr (std::is_same_v<E, Invalid>) {
          return fmt::format("{}: {}", text::lossy_utf8(e.path), e.message);
        } else if constexpr (std::is_same_v<E, RegridAxis>) {
          return fmt::format("regrid axis {} is out of range (the image has {} axes)", e.axis, e.naxes);
        } else if constexpr (std::is_same_v<E, ShapeMismatch>) {
          return fmt::format("putdata: array shape {} does not match the image {}",
                             raster::shape_text<std::uint64_t>(e.given), raster::shape_text<std::uint64_t>(e.image));
        } else if constexpr (std::is_same_v<E, DataType>) {
          return fmt::format("putdata: invalid data type Array<{}> for an image that stores Float", e.type_name);
        } else if constexpr (std::is_same_v<E, BeyondFloat>) {
          return fmt::format("putdata: {} does not fit an image that stores Float (pixel {})", e.value,
                             raster::shape_text<std::uint64_t>(e.pixel));
        } else {
          // The remaining alternatives word their own text. A new one without a message() method
          // needs a branch above, or this does not compile.
          return e.message();
        }
      },
      error);
}

// ---------------------------------------------------------------------------------------
// Opening

Result<Image, ImageError> Image::open(const std::string& path) {
  switch (path_kind(path)) {
    case PathKind::Directory:
      // A directory counts as an image table only with a regular table.info inside. Without one
      // the caller gets the plain no-such-image error and the table is never opened.
      if (path_kind(path + "/table.info") != PathKind::RegularFile) return fail(ImageError::no_such_image(path));
      return Image(TV_TRY(TableImage::open(path)));
    case PathKind::RegularFile:
      return Image(TV_TRY(FitsImageInfo::open(path)));
    case PathKind::Other:
      break;
  }
  return fail(ImageError::no_such_image(path));
}

Result<TableImage, ImageError> TableImage::open(const std::string& path) {
  // Opened without a lock, so the shape found below can go stale while the image is in use. That
  // is why with_raw_cell compares the byte count again at each read.
  const lockfile::LockOptions options{5, 0, lockfile::LockMode::NoLock};
  TableImage image;
  image.path = path;
  image.table = std::make_shared<const table::Table>(TV_TRY(table::Table::open_with_lock(path, true, options)));
  const auto column = raster_column_of(image.table->desc());
  if (!column) return fail(ImageError::invalid(path, kNoRasterColumn));
  image.raster_column = *column;
  // Both ways of finding the shape use the table and raster_column of the half-built image, so
  // those must be set by now. The second decodes the whole raster and keeps nothing of it but the
  // shape.
  if (const auto described = TV_TRY(raw_cell_shape(image))) {
    image.shape = *described;
  } else {
    const ArrayValue raster = TV_TRY(read_raster_cell(image));
    image.shape.assign(raster.shape.begin(), raster.shape.end());
  }
  const RecordValue* coords = image.table->desc().keywords.get("coords");
  // A coords keyword that is not a record is treated like a missing one. The shape has to be known
  // before the record is parsed, since from_record is given the number of axes.
  const auto* record = coords ? coords->get_if<TableRecord>() : nullptr;
  if (record == nullptr) return fail(ImageError::invalid(path, kNoCoords));
  image.coords = TV_TRY(coordsys::CoordinateSystem::from_record(*record, image.shape.size()));
  return image;
}

std::optional<RecordValue> TableImage::keyword_value(std::string_view name) const {
  const RecordValue* value = table->desc().keywords.get(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// ---------------------------------------------------------------------------------------
// Reading

const std::string& Image::path() const {
  // The method returns a reference, so the empty path of an in-memory image needs storage that
  // outlives the call.
  static const std::string in_memory;
  return std::visit(
      [](const auto& s) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, MemoryImage>) {
          return in_memory;
        } else {
          return s.path;
        }
      },
      source_);
}

// The reference points into this image's source, so it must not outlive the image. The same goes
// for coords, and for path when the image comes from disk.
const std::vector<std::uint64_t>& Image::shape() const {
  return std::visit([](const auto& s) -> const std::vector<std::uint64_t>& { return s.shape; }, source_);
}

const coordsys::CoordinateSystem& Image::coords() const {
  return std::visit([](const auto& s) -> const coordsys::CoordinateSystem& { return s.coords; }, source_);
}

// Keeps the element type that the source yields, where read_into converts to the caller's. The
// method itself stores nothing: each call reads the table cell or decodes the FITS file again.
Result<ArrayValue, ImageError> Image::getdata() const {
  if (const auto* m = std::get_if<MemoryImage>(&source_)) return m->raster;
  if (const auto* t = std::get_if<TableImage>(&source_)) return read_raster_cell(*t);
  return TV_TRY(std::get<FitsImageInfo>(source_).fits.decode());
}

// Answered from the column description or the FITS layout, without reading pixels. A column type
// that has no element kind is reported as Float.
types::ElementKind Image::data_kind() const {
  if (const auto* m = std::get_if<MemoryImage>(&source_)) return m->raster.data.kind();
  if (const auto* t = std::get_if<TableImage>(&source_)) {
    const auto kind = types::element_kind_of(t->table->desc().columns[t->raster_column].data_type);
    return kind.value_or(types::ElementKind::Float);
  }
  return fits::decoded_type(std::get<FitsImageInfo>(source_).fits.layout()) == fits::Decoded::Float
             ? types::ElementKind::Float
             : types::ElementKind::Double;
}

// Lends the mapped pixels to use without a copy, and gives true only if use received them. That
// takes an image table in the host's byte order with a Float column and aligned bytes. On false
// use was not called, and the caller has to read the raster another way; a cell of the wrong size
// is an error instead. The span should be used only during the call.
Result<bool, ImageError> Image::with_stored_floats(
    const std::function<Status<ImageError>(std::span<const float>)>& use) const {
  const auto* t = std::get_if<TableImage>(&source_);
  const auto count = raster::element_count(shape());
  if (t == nullptr || !count || byte_order::swapped(t->table->big_endian())) return false;
  bool handed = false;
  const bool served = TV_TRY(with_raw_cell(*t, *count, [&](const std::uint8_t* bytes, bool single) -> Status<ImageError> {
    // A Double column gets this far too, and a float may not be read from a misaligned address.
    // Returning success leaves handed false without raising an error.
    if (!single || reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) != 0) return {};
    handed = true;
    return use(std::span(reinterpret_cast<const float*>(bytes), *count));
  }));
  // with_raw_cell gives true even when the callback above declined the bytes, so handed is needed
  // as well.
  return served && handed;
}

Status<ImageError> Image::read_into(std::span<float> out) const { return read_into_impl(*this, out); }
Status<ImageError> Image::read_into(std::span<double> out) const { return read_into_impl(*this, out); }

// The text comes back between single quotes, and as '' when the source names no unit. A units
// keyword that is not a string counts as absent.
std::string Image::unit() const {
  if (const auto* m = std::get_if<MemoryImage>(&source_)) return quoted_unit(m->meta.unit);
  if (const auto* t = std::get_if<TableImage>(&source_)) {
    const RecordValue* units = t->table->desc().keywords.get("units");
    const auto* text = units ? units->get_if<std::string>() : nullptr;
    return quoted_unit(text ? *text : std::string());
  }
  const auto& header = std::get<FitsImageInfo>(source_).fits.header();
  return quoted_unit(header.string_of("BUNIT").value_or(std::string()));
}

// What is missing is treated differently by source. An in-memory image with an empty record gets
// the defaults, a table without the keyword gives an empty record, and a FITS file starts from the
// defaults and lays its object name and beam over them. The restoringbeam field is left out when
// the header yields no beam.
TableRecord Image::imageinfo() const {
  if (const auto* m = std::get_if<MemoryImage>(&source_)) {
    return m->meta.imageinfo.empty() ? write::ImageMeta::default_info() : m->meta.imageinfo;
  }
  if (const auto* t = std::get_if<TableImage>(&source_)) {
    const RecordValue* info = t->table->desc().keywords.get("imageinfo");
    const auto* record = info ? info->get_if<TableRecord>() : nullptr;
    return record ? *record : TableRecord();
  }
  TableRecord info = write::ImageMeta::default_info();
  const FitsImageInfo& fits = std::get<FitsImageInfo>(source_);
  if (auto object = fits.fits.header().string_of("OBJECT")) info.set("objectname", std::move(*object));
  TableRecord beam = fits.beam_record();
  if (!beam.empty()) info.set("restoringbeam", std::move(beam));
  return info;
}

// A FITS file gives an empty record, as does a table whose miscinfo is missing or is not a record.
TableRecord Image::miscinfo() const {
  if (const auto* m = std::get_if<MemoryImage>(&source_)) return m->meta.miscinfo;
  if (const auto* t = std::get_if<TableImage>(&source_)) {
    const RecordValue* misc = t->table->desc().keywords.get("miscinfo");
    const auto* record = misc ? misc->get_if<TableRecord>() : nullptr;
    return record ? *record : TableRecord();
  }
  return {};
}

}  // namespace tavorine::images::image

namespace tavorine::images::raster {

// Three routes, tried in turn: raw table bytes, the mapped FITS region, and a full read. A route
// is left for the next only before it has handed anything on, so the sink gets each element once.
// An empty raster succeeds without a call to the sink from the loops here.
Status<image::ImageError> read_big_endian_chunks(const image::Image& image, std::size_t chunk,
                                                 const BigEndianSink& sink) {
  const auto count = element_count(image.shape());
  // The bound is in doubles, the wider of the two stored types, so the byte offsets at * 4 and at
  // * 8 below cannot overflow.
  if (!count || *count > SIZE_MAX / sizeof(double)) {
    return fail(image::ImageError::invalid(image.path(), "the raster is too large to read"));
  }
  // With a chunk of 0 the loops below would never advance.
  chunk = std::max<std::size_t>(chunk, 1);
  std::vector<float> buffer;
  if (const auto* t = std::get_if<image::TableImage>(&image.source())) {
    buffer.resize(std::min<std::size_t>(chunk, *count));
    const bool stored_big = t->table->big_endian();
    auto chunks = [&](const std::uint8_t* bytes, bool single) -> Status<image::ImageError> {
      // Ten elements in chunks of 4 go out as 4, 4 and 2. The same buffer is refilled for each
      // piece, so the sink must be done with a span before it returns.
      for (std::size_t at = 0; at < *count; at += chunk) {
        const std::size_t n = std::min<std::size_t>(chunk, *count - at);
        if (single) {
          decode_stored<float>(bytes + at * 4, n, stored_big, buffer.data(), true);
        } else {
          decode_stored<double>(bytes + at * 8, n, stored_big, buffer.data(), true);
        }
        TV_CHECK(sink(std::span<const float>(buffer.data(), n)));
      }
      return {};
    };
    if (TV_TRY(image::with_raw_cell(*t, *count, chunks))) return {};
  }
  // A FITS file of unscaled single-precision pixels already holds them as FITS stores
  // them: its mapped data region is handed on as it stands, piece by piece, with no copy
  // at all. (The data region starts on a block boundary of a page-aligned map, so its
  // words are aligned.) Scaled pixels are decoded; a region of another size is left to
  // the decoder below, which reports it.
  if (const auto* f = std::get_if<image::FitsImageInfo>(&image.source());
      f && fits::decoded_type(f->fits.layout()) == fits::Decoded::Float) {
    const std::span<const std::uint8_t> data = TV_TRY(f->fits.data());
    if (data.size() / sizeof(float) == *count) {
      // As on the other routes, the spans hold big-endian words under the type float. On a
      // little-endian host a sink can pass their bytes on but cannot compute with them.
      const auto* values = reinterpret_cast<const float*>(data.data());
      for (std::size_t at = 0; at < *count; at += chunk) {
        TV_CHECK(sink(std::span<const float>(values + at, std::min<std::size_t>(chunk, *count - at))));
      }
      return {};
    }
  }
  // The last route needs room for the whole raster. Asking read_into_impl for big-endian output
  // settles the byte order before the pieces are cut.
  buffer.resize(*count);
  TV_CHECK(image::read_into_impl(image, std::span(buffer), true));
  for (std::size_t at = 0; at < *count; at += chunk) {
    TV_CHECK(sink(std::span<const float>(buffer).subspan(at, std::min<std::size_t>(chunk, *count - at))));
  }
  return {};
}

}  // namespace tavorine::images::raster

namespace tavorine::images::write {

ImageMeta ImageMeta::from_image(const image::Image& image) {
  ImageMeta meta{image.imageinfo(), image.unit(), image.miscinfo()};
  std::string& unit = meta.unit;
  // Takes off the quotes that Image::unit puts on, so 'Jy/beam' is kept as Jy/beam and '' as an
  // empty string. An in-memory image built from this gets them back from quoted_unit.
  if (unit.size() > 1 && unit.front() == '\'' && unit.back() == '\'') unit = unit.substr(1, unit.size() - 2);
  return meta;
}

// The starting record that imageinfo builds on for a FITS file. objectname is set even though it
// is empty, so the field exists whether or not the header names an object.
TableRecord ImageMeta::default_info() {
  TableRecord info;
  info.set("imagetype", std::string("Intensity"));
  info.set("objectname", std::string());
  return info;
}

}  // namespace tavorine::images::write
