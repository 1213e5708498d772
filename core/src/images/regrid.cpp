// Resampling an image onto another coordinate system and shape.
//
// Each output pixel goes through the target system to world coordinates and through the
// source's system back to a fractional source pixel p (NumPy axis order). Along the
// interpolated axes a_0 < ... < a_(k-1) the value is the sum over the 2^k corners of the
// cell around p, weighted by the products of (1 - t) and t; along every other axis the
// nearest pixel (halves away from zero) is taken. Positions more than half a pixel
// outside an interpolated axis, or rounding outside a nearest axis, give 0.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/raster.hpp"

namespace tavorine::images::regrid {

using image::Image;
using image::ImageError;

namespace {

// The C-order strides of a shape (elements).
std::vector<std::uint64_t> strides_of(std::span<const std::uint64_t> shape) {
  std::vector<std::uint64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// Where an output pixel falls in the source: the lower corner's element offset, and per
// interpolated axis its weight t and the step to the upper corner (0 at the last pixel).
struct Cell {
  std::uint64_t base = 0;
  double t[kMaxInterpolatedAxes] = {};
  std::uint64_t step[kMaxInterpolatedAxes] = {};
};

class Resampler {
 public:
  Resampler(std::span<const std::uint64_t> source_shape, std::vector<std::uint64_t> axes)
      : shape_(source_shape.begin(), source_shape.end()),
        strides_(strides_of(shape_)),
        axes_(std::move(axes)),
        interpolated_(shape_.size(), false) {
    for (const std::uint64_t a : axes_) interpolated_[a] = true;
  }

  // The cell of source position p (NumPy order); false when the value there is 0.
  bool locate(std::span<const double> p, Cell& cell) const {
    cell.base = 0;
    for (std::size_t b = 0; b < shape_.size(); ++b) {
      if (interpolated_[b]) continue;
      const double r = std::round(p[b]);
      // NaN fails both comparisons.
      if (!(r >= 0.0 && r < static_cast<double>(shape_[b]))) return false;
      cell.base += static_cast<std::uint64_t>(r) * strides_[b];
    }
    for (std::size_t j = 0; j < axes_.size(); ++j) {
      const std::uint64_t a = axes_[j];
      const double m = static_cast<double>(shape_[a] - 1);
      if (!(p[a] >= -0.5 && p[a] <= m + 0.5)) return false;
      const double f = std::clamp(std::floor(p[a]), 0.0, m);
      cell.t[j] = std::clamp(p[a] - f, 0.0, 1.0);
      cell.step[j] = f < m ? strides_[a] : 0;
      cell.base += static_cast<std::uint64_t>(f) * strides_[a];
    }
    return true;
  }

  // The weighted sum over the corners, corner c taking the upper side of axis a_j when
  // bit j of c is set; corners of weight 0 are not read.
  double sum(const Cell& cell, const double* source) const {
    const std::size_t k = axes_.size();
    double v = 0.0;
    for (std::uint64_t c = 0; c < (std::uint64_t{1} << k); ++c) {
      double w = 1.0;
      std::uint64_t at = cell.base;
      for (std::size_t j = 0; j < k; ++j) {
        if (c >> j & 1) {
          w = w * cell.t[j];
          at += cell.step[j];
        } else {
          w = w * (1.0 - cell.t[j]);
        }
      }
      if (w != 0.0) v += w * source[at];
    }
    return v;
  }

 private:
  std::vector<std::uint64_t> shape_;
  std::vector<std::uint64_t> strides_;
  std::vector<std::uint64_t> axes_;  // ascending, distinct
  std::vector<bool> interpolated_;
};

// What the world value of each pixel axis means: the kind of the last coordinate that
// claims it (the one a conversion keeps), with a direction's frame and a spectral or
// linear axis's unit; empty for an axis no coordinate claims.
std::vector<std::string> world_meanings(const coordsys::CoordinateSystem& cs) {
  std::vector<std::string> meaning(cs.naxes);
  for (const coordsys::Coordinate& c : cs.coords) {
    std::string what;
    if (const auto* d = std::get_if<coordsys::Direction>(&c)) {
      what = fmt::format("{} direction", d->system.empty() ? "J2000" : d->system);
    } else {
      const auto& p = std::get<coordsys::PerAxis>(c);
      const std::string_view unit = !p.unit.empty() ? std::string_view(p.unit)
                                    : c.kind_word() == "spectral" ? std::string_view("Hz") : std::string_view();
      what = unit.empty() ? std::string(c.kind_word()) : fmt::format("{} in {}", c.kind_word(), unit);
    }
    for (const std::uint64_t a : c.pixel_axes()) {
      if (a < meaning.size()) meaning[a] = what;
    }
  }
  return meaning;
}

Status<ImageError> check_target(const Image& source, const coordsys::CoordinateSystem& coords,
                                std::span<const std::uint64_t> outshape) {
  if (coords.naxes != outshape.size()) {
    return fail(ImageError::invalid(source.path(), fmt::format("regrid coordsys has {} axes, outshape {} has {}",
                                                               coords.naxes, raster::shape_text(outshape),
                                                               outshape.size())));
  }
  for (const coordsys::CoordinateSystem* cs : {&coords, &source.coords()}) {
    const coordsys::Converter converter(*cs);
    if (const auto& refused = converter.refusal()) return fail(*refused);
  }
  const auto from = world_meanings(source.coords());
  const auto to = world_meanings(coords);
  for (std::size_t a = 0; a < from.size() && a < to.size(); ++a) {
    if (from[a] == to[a]) continue;
    // Pixel axes numbered as the systems number them; NumPy axis n - 1 - a.
    return fail(ImageError::invalid(
        source.path(), fmt::format("regrid cannot convert NumPy axis {}: it is {} in the image and {} in coordsys",
                                   from.size() - 1 - a, from[a].empty() ? "without coordinates" : from[a],
                                   to[a].empty() ? "without coordinates" : to[a])));
  }
  return {};
}

}  // namespace

Result<Image, ImageError> regrid(const Image& source, std::span<const std::uint64_t> axes,
                                 const coordsys::CoordinateSystem& coords, std::span<const std::uint64_t> outshape) {
  const std::vector<std::uint64_t>& shape = source.shape();
  const std::size_t n = shape.size();
  if (outshape.size() != n) {
    return fail(ImageError::invalid(
        source.path(), fmt::format("regrid outshape {} must have {} axes", raster::shape_text(outshape), n)));
  }
  for (const std::uint64_t a : axes) {
    if (a >= n) return fail(ImageError::RegridAxis{a, n});
  }
  std::vector<std::uint64_t> interpolated(axes.begin(), axes.end());
  std::ranges::sort(interpolated);
  interpolated.erase(std::unique(interpolated.begin(), interpolated.end()), interpolated.end());
  if (interpolated.size() > kMaxInterpolatedAxes) {
    return fail(ImageError::invalid(source.path(), fmt::format("regrid interpolates at most {} axes, {} given",
                                                               kMaxInterpolatedAxes, interpolated.size())));
  }
  const auto out_count = raster::element_count(outshape);
  if (!out_count || *out_count > SIZE_MAX / sizeof(float) ||
      std::ranges::any_of(outshape, [](std::uint64_t length) { return length > UINT32_MAX; })) {
    return fail(ImageError::invalid(source.path(),
                                    fmt::format("regrid outshape {} is too large", raster::shape_text(outshape))));
  }
  TV_CHECK(check_target(source, coords, outshape));
  const types::ElementKind kind = source.data_kind();
  if (kind != types::ElementKind::Float && kind != types::ElementKind::Double) {
    return fail(ImageError::invalid(source.path(), "only numeric rasters regrid"));
  }
  const auto source_count = raster::element_count(shape);
  if (!source_count || *source_count > SIZE_MAX / sizeof(double)) {
    return fail(ImageError::invalid(source.path(), "the raster is too large to regrid"));
  }
  std::vector<double> values(*source_count);
  TV_CHECK(source.read_into(std::span(values)));

  std::vector<float> out(*out_count, 0.0f);
  // A source without elements has no pixel to take a value from: all zeros.
  if (*source_count != 0 && *out_count != 0) {
    const coordsys::Converter to_world(coords);
    const coordsys::Converter to_pixel(source.coords());
    const Resampler resampler(shape, std::move(interpolated));
    std::vector<std::uint64_t> index(n, 0);  // the output element's NumPy index
    std::vector<double> pixel(n), world(n), found(n), position(n);
    Cell cell;
    for (std::size_t q = 0; q < out.size(); ++q) {
      // Pixel vectors run in the coordinate system's axis order, the reverse of NumPy's.
      for (std::size_t i = 0; i < n; ++i) pixel[n - 1 - i] = static_cast<double>(index[i]);
      if (to_world.to_world(pixel, world) && to_pixel.to_pixel(world, found)) {
        for (std::size_t i = 0; i < n; ++i) position[i] = found[n - 1 - i];
        if (resampler.locate(position, cell)) out[q] = static_cast<float>(resampler.sum(cell, values.data()));
      }
      for (std::size_t i = n; i-- > 0;) {
        if (++index[i] < outshape[i]) break;
        index[i] = 0;
      }
    }
  }

  std::vector<std::uint32_t> array_shape(outshape.begin(), outshape.end());
  return Image(image::MemoryImage{ArrayValue{std::move(array_shape), std::move(out)},
                                  std::vector<std::uint64_t>(outshape.begin(), outshape.end()), coords,
                                  write::ImageMeta::from_image(source)});
}

}  // namespace tavorine::images::regrid
