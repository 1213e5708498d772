// Opening images, reading their rasters and metadata, and the images error type.
#include <fmt/format.h>

#include "images/images.hpp"

namespace tavorine::images::image {

ImageError ImageError::no_such_image(std::string_view path) { return NoSuchImage{std::string(path)}; }

ImageError ImageError::invalid(std::string_view path, std::string message) {
  return Invalid{std::string(path), std::move(message)};
}

std::string ImageError::message() const { return "not built yet"; }

namespace {
ImageError not_built(std::string_view path) { return ImageError::invalid(path, "not built yet"); }
}  // namespace

Result<Image, ImageError> Image::open(const std::string& path) { return fail(not_built(path)); }

Result<TableImage, ImageError> TableImage::open(const std::string& path) { return fail(not_built(path)); }

std::optional<RecordValue> TableImage::keyword_value(std::string_view) const { return std::nullopt; }

const std::string& Image::path() const {
  static const std::string none;
  return none;
}

const std::vector<std::uint64_t>& Image::shape() const { return std::get<MemoryImage>(source_).shape; }

const coordsys::CoordinateSystem& Image::coords() const { return std::get<MemoryImage>(source_).coords; }

Result<ArrayValue, ImageError> Image::getdata() const { return fail(not_built(path())); }

types::ElementKind Image::data_kind() const { return types::ElementKind::Float; }

Status<ImageError> Image::read_into(std::span<float>) const { return fail(not_built(path())); }
Status<ImageError> Image::read_into(std::span<double>) const { return fail(not_built(path())); }

std::string Image::unit() const { return "''"; }
TableRecord Image::imageinfo() const { return {}; }
TableRecord Image::miscinfo() const { return {}; }

}  // namespace tavorine::images::image

namespace tavorine::images::write {

ImageMeta ImageMeta::from_image(const image::Image&) { return {}; }
TableRecord ImageMeta::default_info() { return {}; }

Status<image::ImageError> create_image_table(const std::string& path, std::span<const std::uint64_t>,
                                             const coordsys::CoordinateSystem&, const ImageMeta&,
                                             const std::string&) {
  return fail(image::ImageError::invalid(path, "not built yet"));
}
Status<image::ImageError> save_image(const image::Image&, const std::string& path) {
  return fail(image::ImageError::invalid(path, "not built yet"));
}
Status<image::ImageError> put_data(const std::string& path, const ArrayValue&) {
  return fail(image::ImageError::invalid(path, "not built yet"));
}
ArrayValue coerce_float(const ArrayValue& array) { return array; }

std::string Card::number(std::string_view, std::string_view) { return {}; }
std::string Card::string(std::string_view, std::string_view) { return {}; }
std::string Card::floating_text(double) { return {}; }
std::string Card::floating(std::string_view, double) { return {}; }
std::string Card::end() { return {}; }
bool Card::string_fits(std::string_view) { return false; }

Status<image::ImageError> tofits(const image::Image&, const std::string& path) {
  return fail(image::ImageError::invalid(path, "not built yet"));
}

}  // namespace tavorine::images::write

namespace tavorine::images::regrid {

Result<image::Image, image::ImageError> regrid(const image::Image& source, std::span<const std::uint64_t>,
                                               const coordsys::CoordinateSystem&, std::span<const std::uint64_t>) {
  return fail(image::ImageError::invalid(source.path(), "not built yet"));
}

}  // namespace tavorine::images::regrid
