// Regridding: what the result carries besides its raster, and conversions that fail.
// The interpolation itself is checked against a NumPy version in tests/.
#include <gtest/gtest.h>

#include "images/images.hpp"

namespace tavorine::images::regrid {
namespace {

using image::Image;

Image source_image() {
  const std::vector<std::uint64_t> shape{3, 4};
  std::vector<double> values(12);
  for (int i = 0; i < 12; ++i) values[i] = i;
  return Image(image::MemoryImage{ArrayValue{{3, 4}, values}, shape, coordsys::CoordinateSystem::default_for(shape),
                                  write::ImageMeta{{}, "Jy", {}}});
}

TEST(Regrid, ResultCarriesTargetCoordinatesAndSourceMetadata) {
  const Image source = source_image();
  auto target = source.coords();
  std::get<coordsys::Direction>(target.coords[0]).crpix[0] += 1.0;
  const std::vector<std::uint64_t> axes{0, 1}, outshape{2, 5};
  const Image result = *regrid(source, axes, target, outshape);
  const auto& memory = std::get<image::MemoryImage>(result.source());
  EXPECT_EQ(memory.shape, outshape);
  EXPECT_EQ(memory.raster.shape, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(memory.raster.data.kind(), types::ElementKind::Float);
  EXPECT_EQ(memory.coords, target);
  EXPECT_EQ(result.unit(), "'Jy'");
  EXPECT_EQ(result.imageinfo(), write::ImageMeta::default_info());
}

TEST(Regrid, ATargetThatConvertsNothingIsRefused) {
  const Image source = source_image();
  // A target system of another number of axes converts nothing: refused, not all zeros.
  const auto target = coordsys::CoordinateSystem::default_for(std::vector<std::uint64_t>{2, 3, 4});
  const std::vector<std::uint64_t> axes{0}, outshape{3, 4};
  const auto result = regrid(source, axes, target, outshape);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), ": regrid coordsys has 3 axes, outshape [3, 4] has 2");
}

}  // namespace
}  // namespace tavorine::images::regrid
