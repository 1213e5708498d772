// Writing FITS files: the header cards and the big-endian single-precision raster.
#include "images/images.hpp"

namespace tavorine::images::write {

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

