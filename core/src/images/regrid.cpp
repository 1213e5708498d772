// Resampling an image onto another coordinate system and shape.
#include "images/images.hpp"

namespace tavorine::images::regrid {

Result<image::Image, image::ImageError> regrid(const image::Image& source, std::span<const std::uint64_t>,
                                               const coordsys::CoordinateSystem&, std::span<const std::uint64_t>) {
  return fail(image::ImageError::invalid(source.path(), "not built yet"));
}

}  // namespace tavorine::images::regrid
