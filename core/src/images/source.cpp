// Opening images, reading their rasters and metadata, and the images error type.
#include <sys/stat.h>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/raster.hpp"
#include "text.hpp"

namespace tavorine::images::image {

namespace {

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

Result<ArrayValue, ImageError> read_raster_cell(const TableImage& image) {
  RecordValue cell = TV_TRY(image.table->getcell(image.raster_column, 0));
  auto* array = cell.get_if<ArrayValue>();
  if (array == nullptr) return fail(ImageError::invalid(image.path, kRasterNotArray));
  return std::move(*array);
}

// "'unit'" unless it already stands between single quotes.
std::string quoted_unit(std::string bare) {
  if (bare.size() >= 2 && bare.front() == '\'' && bare.back() == '\'') return bare;
  return fmt::format("'{}'", bare);
}

template <class T>
Status<ImageError> converted_into(const std::string& path, const ArrayValue& raster, std::span<T> out) {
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

// The raster cell straight from the tiled or standard storage bytes into `out`; false
// when the column is not one the raw gather serves as Float or Double.
template <class T>
Result<bool, ImageError> raw_into(const TableImage& image, std::span<T> out) {
  const table::Table& table = *image.table;
  const tabledesc::ColumnDesc& column = table.desc().columns[image.raster_column];
  const bool single = column.data_type == types::DataType::Float;
  if (!(single || column.data_type == types::DataType::Double) || !column.shape ||
      !table.raw_column_supported(image.raster_column) || table.nrow() == 0) {
    return false;
  }
  const std::size_t element_bytes = single ? 4 : 8;
  bool filled = false;
  auto sink = [&](std::uint64_t, const table::RawCell& cell) -> Status<table::TableReadError> {
    // The table is not locked: a raster rewritten since the image was opened may have
    // another shape; nothing is copied then.
    if (cell.bits || cell.repeated || cell.bytes.size() != out.size() * element_bytes) return {};
    if (single) {
      raster::decode_stored<float>(cell.bytes.data(), out.size(), table.big_endian(), out.data());
    } else {
      raster::decode_stored<double>(cell.bytes.data(), out.size(), table.big_endian(), out.data());
    }
    filled = true;
    return {};
  };
  TV_CHECK(table.gather_raw(image.raster_column, 0, 1, sink));
  if (!filled) {
    return fail(ImageError::invalid(image.path, fmt::format("the raster cell does not hold the {} elements "
                                                            "of the image shape {}",
                                                            out.size(), raster::shape_text<std::uint64_t>(image.shape))));
  }
  return true;
}

template <class T>
Status<ImageError> read_into_impl(const Image& image, std::span<T> out) {
  const auto expected = raster::element_count(image.shape());
  if (!expected || *expected != out.size()) {
    return fail(ImageError::invalid(image.path(), fmt::format("read_into: room for {} elements, the image has {}",
                                                              out.size(), expected.value_or(0))));
  }
  if (const auto* t = std::get_if<TableImage>(&image.source())) {
    if (TV_TRY(raw_into(*t, out))) return {};
  }
  if (const auto* f = std::get_if<FitsImageInfo>(&image.source())) {
    const bool single = fits::decoded_type(f->fits.layout().bitpix) == fits::Decoded::Float;
    if (single == std::is_same_v<T, float>) return f->fits.decode_into(out);
  }
  if (const auto* m = std::get_if<MemoryImage>(&image.source())) {
    return converted_into(image.path(), m->raster, out);
  }
  const ArrayValue raster = TV_TRY(image.getdata());
  return converted_into(image.path(), raster, out);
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
        } else {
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
  const lockfile::LockOptions options{5, 0, lockfile::LockMode::NoLock};
  TableImage image;
  image.path = path;
  image.table = std::make_shared<const table::Table>(TV_TRY(table::Table::open_with_lock(path, true, options)));
  const auto column = raster_column_of(image.table->desc());
  if (!column) return fail(ImageError::invalid(path, kNoRasterColumn));
  image.raster_column = *column;
  const ArrayValue raster = TV_TRY(read_raster_cell(image));
  image.shape.assign(raster.shape.begin(), raster.shape.end());
  const RecordValue* coords = image.table->desc().keywords.get("coords");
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

const std::vector<std::uint64_t>& Image::shape() const {
  return std::visit([](const auto& s) -> const std::vector<std::uint64_t>& { return s.shape; }, source_);
}

const coordsys::CoordinateSystem& Image::coords() const {
  return std::visit([](const auto& s) -> const coordsys::CoordinateSystem& { return s.coords; }, source_);
}

Result<ArrayValue, ImageError> Image::getdata() const {
  if (const auto* m = std::get_if<MemoryImage>(&source_)) return m->raster;
  if (const auto* t = std::get_if<TableImage>(&source_)) return read_raster_cell(*t);
  return TV_TRY(std::get<FitsImageInfo>(source_).fits.decode());
}

types::ElementKind Image::data_kind() const {
  if (const auto* m = std::get_if<MemoryImage>(&source_)) return m->raster.data.kind();
  if (const auto* t = std::get_if<TableImage>(&source_)) {
    const auto kind = types::element_kind_of(t->table->desc().columns[t->raster_column].data_type);
    return kind.value_or(types::ElementKind::Float);
  }
  return fits::decoded_type(std::get<FitsImageInfo>(source_).fits.layout().bitpix) == fits::Decoded::Float
             ? types::ElementKind::Float
             : types::ElementKind::Double;
}

Status<ImageError> Image::read_into(std::span<float> out) const { return read_into_impl(*this, out); }
Status<ImageError> Image::read_into(std::span<double> out) const { return read_into_impl(*this, out); }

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
  TableRecord beam = std::get<FitsImageInfo>(source_).beam_record();
  if (!beam.empty()) info.set("restoringbeam", std::move(beam));
  return info;
}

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

namespace tavorine::images::write {

ImageMeta ImageMeta::from_image(const image::Image& image) {
  ImageMeta meta{image.imageinfo(), image.unit(), image.miscinfo()};
  std::string& unit = meta.unit;
  if (unit.size() > 1 && unit.front() == '\'' && unit.back() == '\'') unit = unit.substr(1, unit.size() - 2);
  return meta;
}

TableRecord ImageMeta::default_info() {
  TableRecord info;
  info.set("imagetype", std::string("Intensity"));
  info.set("objectname", std::string());
  return info;
}

}  // namespace tavorine::images::write
