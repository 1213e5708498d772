// Writing image tables: creating one, storing its raster, converting rasters to Float.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/raster.hpp"
#include "images/replace.hpp"
#include "table/paths.hpp"
#include "text.hpp"
#include "values/datafile.hpp"

namespace tavorine::images::write {

using image::ImageError;

namespace {

// The marker that makes a table directory an image table: "Type = Image", "SubType = "
// (with its blank) and an empty line.
constexpr std::string_view kTableInfo = "Type = Image\nSubType = \n\n";

constexpr std::string_view kLogTableDesc =
    R"({"TIME":{"valueType":"double","dataManagerType":"StandardStMan","dataManagerGroup":"SSM","option":0,)"
    R"("comment":"MJD in seconds","keywords":{"UNIT":"s","MEASURE_TYPE":"EPOCH","MEASURE_REFERENCE":"UTC"}},)"
    R"("PRIORITY":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"SSM","option":0,)"
    R"("maxlen":9},)"
    R"("MESSAGE":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"SSM","option":0},)"
    R"("LOCATION":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"SSM","option":0},)"
    R"("OBJECT_ID":{"valueType":"string","dataManagerType":"StandardStMan","dataManagerGroup":"SSM","option":0}})";

// The map column as other software keeps it: a fixed shape (option 4), the whole image
// one hypercube of a TiledCellStMan (manager 0, tiles in "table.f0_TSM0").
constexpr int kFixedShapeOption = 4;

std::string raster_desc_json(std::span<const std::uint64_t> shape, bool doubles) {
  return fmt::format(
      R"({{"map":{{"valueType":"{}","dataManagerType":"TiledShapeStMan","dataManagerGroup":"map",)"
      R"("option":{},"ndim":{},"shape":[{}],"_c_order":true}}}})",
      doubles ? "double" : "float", kFixedShapeOption, shape.size(), fmt::join(shape, ","));
}

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// The canonical path (symbolic links resolved), or nothing when it cannot be resolved.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whether one path is the other or lies inside it, component by component.
bool nested(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (!b.starts_with(a)) return false;
  return b.size() == a.size() || a == "/" || b[a.size()] == '/';
}

// The "Type = " line of a table.info text, its value trimmed; absent without one.
std::optional<std::string> info_type(std::string_view info) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!info.empty()) {
    const auto end = info.find('\n');
    std::string_view line = info.substr(0, end);
    info = end == std::string_view::npos ? std::string_view() : info.substr(end + 1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (!line.starts_with("Type")) continue;
    line.remove_prefix(4);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return std::string(line);
  }
  return std::nullopt;
}

// What a directory holds when it is not an image table, said for the refusal to
// replace it: only a table whose table.info says "Type = Image" (as every image table
// says) may be replaced by a new image; a MeasurementSet or any other table or
// directory is the user's data.
std::optional<std::string> not_an_image_table(const std::string& path) {
  // The marker is a few lines; a larger file is not one this system wrote.
  constexpr std::size_t kMaxInfoBytes = 1 << 16;
  const bool table = is_kind(path + "/table.dat", S_IFREG);
  if (!is_kind(path + "/table.info", S_IFREG)) {
    return std::string(table ? "a table without table.info" : "a directory that is no table");
  }
  std::string info;
  {
    datafile::Fd fd(::open((path + "/table.info").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return fmt::format("a table.info that cannot be read ({})", text::os_error(errno));
    info.resize(kMaxInfoBytes);
    const ssize_t got = ::read(fd.get(), info.data(), info.size());
    if (got < 0) return fmt::format("a table.info that cannot be read ({})", text::os_error(errno));
    info.resize(static_cast<std::size_t>(got));
  }
  const auto type = info_type(info);
  if (!type) return std::string("a table.info without a Type line");
  if (*type != "Image") return fmt::format("a table of type {}", text::quoted(text::lossy_utf8(*type)));
  if (!table) return std::string("an image table.info but no table.dat");
  return std::nullopt;
}

// What may stand at `path` before a new image table is made there: nothing, or an image
// table that is not (and does not contain, and does not lie inside) the image `keep`.
Status<ImageError> check_replaceable(const std::string& path, const std::string& keep) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling symbolic link would make the table engine write through it.
    if (::lstat(path.c_str(), &st) == 0) {
      return fail(ImageError::invalid(path, "cannot replace existing image: a symbolic link to nothing"));
    }
    return {};
  }
  auto refuse = [&](std::string why) {
    return fail(ImageError::invalid(path, fmt::format("cannot replace existing image: {}", why)));
  };
  if (!S_ISDIR(st.st_mode)) return refuse(text::os_error(ENOTDIR));
  if (const auto other = not_an_image_table(path)) {
    return refuse(fmt::format("it holds {}, not an image table", *other));
  }
  if (!keep.empty()) {
    const auto target = canonical(path);
    const auto source = canonical(keep);
    if (!target || !source || nested(*target, *source)) {
      return refuse(fmt::format("it is, holds or lies inside the image being saved ({})", text::lossy_utf8(keep)));
    }
  }
  return {};
}

Status<ImageError> check_shape(const std::string& path, std::span<const std::uint64_t> shape) {
  if (shape.empty()) return fail(ImageError::invalid(path, "an image needs at least one axis"));
  for (const std::uint64_t length : shape) {
    if (length == 0) {
      return fail(ImageError::invalid(path, fmt::format("image shape {} has an axis of length 0",
                                                        raster::shape_text(shape))));
    }
    if (length > UINT32_MAX) {
      return fail(ImageError::invalid(path, fmt::format("axis length {} is too large for an image table", length)));
    }
  }
  if (shape.size() > fits::kMaxAxes) {
    return fail(ImageError::invalid(path, fmt::format("an image has at most {} axes, shape {} has {}", fits::kMaxAxes,
                                                      raster::shape_text(shape), shape.size())));
  }
  // The raster is written whole on creation; a count whose bytes do not fit an address
  // space is refused here rather than failing inside the allocation.
  const auto count = raster::element_count(shape);
  if (!count || *count > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float)) {
    return fail(ImageError::invalid(path, fmt::format("image shape {} has too many elements",
                                                      raster::shape_text(shape))));
  }
  return {};
}

std::vector<std::uint32_t> array_shape(std::span<const std::uint64_t> shape) {
  return {shape.begin(), shape.end()};
}

}  // namespace

namespace {

// A directory made beside the target under a temporary name, locked by this writer and
// removed unless it was renamed into place.
class StagedTable {
 public:
  static Result<StagedTable, ImageError> make(const std::string& target) {
    replace::sweep(target, "image");
    StagedTable staged;
    for (;;) {
      staged.dir_ = replace::temporary_beside(target, "image", datafile::write_atomic_seq.fetch_add(1));
      if (::mkdir(staged.dir_.c_str(), 0777) == 0) break;
      if (errno != EEXIST) {
        return fail(ImageError::invalid(target, fmt::format("cannot create image: {}", text::os_error(errno))));
      }
    }
    staged.lock_ = datafile::Fd(::open(staged.dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staged.lock_.valid()) replace::hold(staged.lock_.get());
    return staged;
  }
  StagedTable(StagedTable&& other) noexcept : dir_(std::move(other.dir_)), lock_(std::move(other.lock_)) {
    other.dir_.clear();
  }
  StagedTable& operator=(StagedTable&&) = delete;
  ~StagedTable() {
    if (!dir_.empty()) replace::remove_tree(dir_);
  }

  const std::string& dir() const { return dir_; }

  // Renames the table into place: swapped with an image table already there (then
  // removed), or moved to a path where nothing stands. A file system that cannot swap
  // gets two renames, with a moment in which nothing stands at the path.
  Status<ImageError> publish(const replace::Target& target) {
    const auto failed = [&](int error) {
      return fail(ImageError::invalid(target.path, fmt::format("cannot replace existing image: {}", text::os_error(error))));
    };
    if (!target.exists) {
      if (::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, target.path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return failed(errno);
        if (::rename(dir_.c_str(), target.path.c_str()) != 0) return failed(errno);
      }
      dir_.clear();
      return {};
    }
    if (::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, target.path.c_str(), RENAME_EXCHANGE) == 0) {
      return {};  // the old table now stands under the temporary name, removed with it
    }
    if (errno != EINVAL && errno != ENOSYS) return failed(errno);
    const std::string old = replace::temporary_beside(target.path, "image", datafile::write_atomic_seq.fetch_add(1));
    if (::rename(target.path.c_str(), old.c_str()) != 0) return failed(errno);
    if (::rename(dir_.c_str(), target.path.c_str()) != 0) {
      const int error = errno;
      (void)::rename(old.c_str(), target.path.c_str());
      return failed(error);
    }
    dir_ = old;
    return {};
  }

 private:
  StagedTable() = default;
  std::string dir_;
  datafile::Fd lock_;
};

// A vector of `count` floats about to be overwritten whole: its pages advised onto huge
// pages and mapped in one call, so that filling it does not fault page by page.
std::vector<float> fresh_floats(std::uint64_t count) {
  std::vector<float> values;
  values.reserve(count);
  datafile::advise_huge_pages(values.data(), count * sizeof(float));
  datafile::populate_for_writing(values.data(), count * sizeof(float));
  values.resize(count);
  return values;
}

// The elements of a Float or Double raster as the files of a little-endian table hold them.
template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
  static_assert(std::endian::native == std::endian::little);
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

// Zeros that take no memory: a read-only anonymous mapping, each page of which reads as
// the system's page of zeros. A new image of zeros of hundreds of megabytes is then
// neither allocated nor cleared; the file builder finds them zeros and leaves a hole.
class ZeroPages {
 public:
  explicit ZeroPages(std::size_t bytes) : size_(bytes) {
    if (bytes == 0) return;
    void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    at_ = at;
    // Read through huge pages, the zeros take one fault per 2 MiB rather than per 4 KiB.
    datafile::advise_huge_pages(at, bytes);
  }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  ~ZeroPages() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  // Null when the mapping could not be made.
  const void* data() const { return at_; }

 private:
  std::size_t size_ = 0;
  void* at_ = nullptr;
};

// A raster to store: Float pixels, or Double pixels (a Double column).
using RasterValues = std::variant<std::span<const float>, std::span<const double>>;

// The image table of `raster` (Float zeros when absent) built beside `path` and renamed
// into place once complete.
Status<ImageError> build_image_table(const std::string& path, std::span<const std::uint64_t> shape,
                                     const coordsys::CoordinateSystem& coords, const ImageMeta& meta,
                                     const std::string& keep, std::optional<RasterValues> raster) {
  TV_CHECK(check_shape(path, shape));
  TV_CHECK(check_axes_writable(coords, path));
  const bool doubles = raster && std::holds_alternative<std::span<const double>>(*raster);
  auto desc = tabledesc::from_desc_json(raster_desc_json(shape, doubles));
  if (!desc) return fail(ImageError::invalid(path, fmt::format("image descriptor: {}", desc.error().message())));
  // Descriptions from dicts take another manager for TiledCellStMan, which holds one cell
  // per table; the one-row image table is what it is made for.
  for (auto& column : desc->columns) {
    column.data_manager_type = std::string(table::kTiledCellStMan);
    // One tile per plane (the two fastest axes whole): tiles follow each other in the
    // raster's own order, so the file holds the raster as one stretch that a read maps
    // and a write stores without composing tiles.
    std::vector<std::int64_t> tile(shape.size(), 1);
    for (std::size_t k = 0; k < shape.size() && k < 2; ++k) tile[k] = static_cast<std::int64_t>(shape[shape.size() - 1 - k]);
    column.tile_shape = std::move(tile);
  }
  auto log_desc = tabledesc::from_desc_json(kLogTableDesc);
  if (!log_desc) {
    return fail(ImageError::invalid(path + "/logtable",
                                    fmt::format("logtable descriptor: {}", log_desc.error().message())));
  }
  TV_CHECK(check_replaceable(path, keep));
  const auto target = replace::resolve(table::absolute_dir(path), true);
  if (!target) return fail(ImageError::invalid(path, fmt::format("cannot replace existing image: {}", target.error())));

  StagedTable staged = TV_TRY(StagedTable::make(target->path));
  const std::string& dir = staged.dir();
  table::WritableTable image = table::WritableTable::create(dir, std::move(*desc));
  image.nrow = 1;
  std::vector<float> zeros;
  std::optional<ZeroPages> zero_pages;
  if (!raster) {
    const std::size_t count = *raster::element_count(shape);
    zero_pages.emplace(count * sizeof(float));
    if (count != 0 && zero_pages->data() != nullptr) {
      raster = std::span<const float>(static_cast<const float*>(zero_pages->data()), count);
    } else {
      zeros.resize(count);
      raster = std::span<const float>(zeros);
    }
  }
  image.putkeyword("coords", coords.stored_record());
  image.putkeyword("imageinfo", meta.imageinfo.empty() ? ImageMeta::default_info() : meta.imageinfo);
  image.putkeyword("units", meta.unit);
  image.putkeyword("miscinfo", meta.miscinfo);
  // Stored relative to the image ("././logtable"), so that the image can move.
  image.putkeyword("logtable", types::TablePath{dir + "/logtable"});
  // The tile file is written from the raster itself.
  TV_CHECK(image.flush_with(0, 0, {array_shape(shape), std::visit([](auto v) { return bytes_of(v); }, *raster)}));

  table::WritableTable log = table::WritableTable::create(dir + "/logtable", std::move(*log_desc));
  TV_CHECK(log.flush());

  auto written = datafile::write_atomic(dir + "/table.info", kTableInfo);
  if (!written) {
    return fail(ImageError::invalid(path, fmt::format("cannot write table.info: {}", written.error().message())));
  }
  return staged.publish(*target);
}

}  // namespace

Status<ImageError> create_image_table(const std::string& path, std::span<const std::uint64_t> shape,
                                      const coordsys::CoordinateSystem& coords, const ImageMeta& meta,
                                      const std::string& keep) {
  return build_image_table(path, shape, coords, meta, keep, std::nullopt);
}

Status<ImageError> save_image(const image::Image& source, const std::string& path) {
  // Read first: the target may only be replaced once everything to write is in hand.
  // A numeric raster is read as the Float it is stored as, straight from the source's
  // stored bytes; any other is refused by its type.
  const types::ElementKind kind = source.data_kind();
  if (!raster::is_numeric(kind)) {
    TV_CHECK(check_shape(path, source.shape()));
    return fail(ImageError::DataType{std::string(types::element_kind_name(kind))});
  }
  const ImageMeta meta = ImageMeta::from_image(source);
  auto build = [&](auto values) {
    return build_image_table(path, source.shape(), source.coords(), meta, source.path(), RasterValues(values));
  };
  // An image table's Float raster goes to the copy's file from the source's own.
  if (TV_TRY(source.with_stored_floats(build))) return {};
  const auto count = raster::element_count(source.shape());
  if (!count || *count > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double)) {
    return fail(ImageError::invalid(source.path(), "the raster is too large to read"));
  }
  // A raster that is not Float (scaled or integer FITS pixels, a Double or integer
  // column) is kept as Double, which holds every value getdata gives for it.
  if (kind != types::ElementKind::Float) {
    std::vector<double> values(*count);
    TV_CHECK(source.read_into(std::span(values)));
    return build(std::span<const double>(values));
  }
  std::vector<float> values = fresh_floats(*count);
  TV_CHECK(source.read_into(std::span(values)));
  return build(std::span<const float>(values));
}

namespace {

// The pixels store_raster takes: Float or Double pixels in memory, or an array value of
// integers.
using Pixels = std::variant<std::span<const float>, std::span<const double>, const ArrayValue*>;

// Stores `pixels` as the raster of `shape` of the image table at `path`, in the raster
// column's type.
Status<ImageError> store_raster(const std::string& path, std::span<const std::uint64_t> shape, Pixels pixels) {
  const lockfile::LockOptions options{5, 0, lockfile::LockMode::NoLock};
  const table::Table opened = TV_TRY(table::Table::open_with_lock(path, false, options));
  auto attached = table::attach_write_lock(table::absolute_dir(path), 5, lockfile::LockMode::NoLock, false);
  if (!attached) return fail(attached.error());
  table::WritableTable writable = table::WritableTable::over(opened);

  std::optional<std::size_t> column;
  for (std::size_t i = 0; i < writable.desc.columns.size() && !column; ++i) {
    if (writable.desc.columns[i].is_array()) column = i;
  }
  if (!column) return fail(ImageError::invalid(path, "no raster (array) column in the image table"));

  // The raster's shape: the column's described shape (stored order, reversed here) when
  // it has one, as every image table's raster has, so that nothing of the raster is read
  // to learn it; else the stored cell's.
  std::vector<std::uint64_t> current;
  if (const auto& described = writable.desc.columns[*column].shape; described && !described->empty()) {
    for (auto it = described->rbegin(); it != described->rend(); ++it) {
      current.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(*it, 0)));
    }
  } else if (auto cell = opened.getcell(*column, 0)) {
    if (const auto* stored = cell->get_if<ArrayValue>()) current.assign(stored->shape.begin(), stored->shape.end());
  }
  const std::vector<std::uint64_t> given(shape.begin(), shape.end());
  if (!current.empty() && current != given) return fail(ImageError::ShapeMismatch{given, current});
  if (const auto* array = std::get_if<const ArrayValue*>(&pixels)) {
    const types::ElementKind kind = (*array)->data.kind();
    if (!raster::is_numeric(kind)) return fail(ImageError::DataType{std::string(types::element_kind_name(kind))});
  }
  if (given.empty() || std::any_of(given.begin(), given.end(), [](std::uint64_t e) { return e > UINT32_MAX; })) {
    return fail(ImageError::invalid(path, fmt::format("image shape {} cannot be stored", raster::shape_text(std::span<const std::uint64_t>(given)))));
  }
  // Image tables are Float; one written with a Double raster keeps its precision.
  if (writable.desc.columns[*column].data_type == types::DataType::Double) {
    std::vector<double> values = std::visit(
        [](const auto& from) {
          using From = std::decay_t<decltype(from)>;
          if constexpr (std::is_same_v<From, const ArrayValue*>) {
            std::vector<double> converted(from->data.size());
            raster::convert_into(from->data, std::span(converted));
            return converted;
          } else {
            return std::vector<double>(from.begin(), from.end());
          }
        },
        pixels);
    TV_CHECK(writable.putcell(*column, 0, ArrayValue{array_shape(given), std::move(values)}));
    TV_CHECK(writable.flush());
    return {};
  }
  std::vector<float> converted;
  std::span<const float> floats;
  if (const auto* in_floats = std::get_if<std::span<const float>>(&pixels)) {
    floats = *in_floats;
  } else if (const auto* doubles = std::get_if<std::span<const double>>(&pixels)) {
    converted = fresh_floats(doubles->size());
    TV_CHECK(raster::narrow_pixels(*doubles, std::span(converted), shape));
    floats = converted;
  } else {
    const ArrayValue& array = *std::get<const ArrayValue*>(pixels);
    converted = fresh_floats(array.data.size());
    raster::convert_into(array.data, std::span(converted));
    floats = converted;
  }
  TV_CHECK(writable.flush_with(*column, 0, {array_shape(given), bytes_of(floats)}));
  return {};
}

// The pixels of an array value: its own Float or Double elements, else the array.
Pixels pixels_of(const ArrayValue& array) {
  if (const auto* floats = std::get_if<std::vector<float>>(&array.data.storage())) {
    return std::span<const float>(*floats);
  }
  if (const auto* doubles = std::get_if<std::vector<double>>(&array.data.storage())) {
    return std::span<const double>(*doubles);
  }
  return &array;
}

}  // namespace

Status<ImageError> put_data(const std::string& path, ArrayValue array) {
  const std::vector<std::uint64_t> shape(array.shape.begin(), array.shape.end());
  return store_raster(path, shape, pixels_of(array));
}

Status<ImageError> put_floats(const std::string& path, std::span<const std::uint64_t> shape,
                              std::span<const float> values) {
  return store_raster(path, shape, values);
}

Status<ImageError> put_doubles(const std::string& path, std::span<const std::uint64_t> shape,
                               std::span<const double> values) {
  return store_raster(path, shape, values);
}

Result<ArrayValue, ImageError> coerce_float(const ArrayValue& array) {
  if (!raster::is_numeric(array.data.kind())) return array;
  std::vector<float> values(array.data.size());
  if (const auto* doubles = std::get_if<std::vector<double>>(&array.data.storage())) {
    TV_CHECK(raster::narrow_pixels(std::span<const double>(*doubles), std::span(values),
                                   std::span<const std::uint32_t>(array.shape)));
  } else {
    raster::convert_into(array.data, std::span(values));
  }
  return ArrayValue{array.shape, std::move(values)};
}

}  // namespace tavorine::images::write
