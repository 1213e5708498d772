// Opened FITS images: the file, its coordinate system and shape, and its beam.
#include "images/images.hpp"

namespace tavorine::images::image {

Result<FitsImageInfo, fits::FitsError> FitsImageInfo::open(const std::string& path) {
  FitsImageInfo info;
  info.fits = TV_TRY(fits::FitsImage::open(path));
  const auto& lengths = info.fits.layout().axis_lengths;
  info.path = path;
  info.shape.assign(lengths.rbegin(), lengths.rend());
  info.coords = TV_TRY(coordsys::CoordinateSystem::from_fits(info.fits.header(), lengths, path));
  return info;
}

TableRecord FitsImageInfo::beam_record() const {
  TableRecord beam;
  struct Field {
    const char* card;
    const char* name;
    double scale;
    const char* unit;
  };
  // BMAJ and BMIN are degrees, given in arcseconds; BPA stays in degrees.
  for (const Field& f : {Field{"BMAJ", "major", 3600.0, "arcsec"}, Field{"BMIN", "minor", 3600.0, "arcsec"},
                         Field{"BPA", "positionangle", 1.0, "deg"}}) {
    const auto v = fits.header().f64_of(f.card);
    if (!v) continue;
    TableRecord q;
    q.set("value", f.scale == 1.0 ? *v : *v * f.scale);
    q.set("unit", std::string(f.unit));
    beam.set(f.name, std::move(q));
  }
  return beam;
}

}  // namespace tavorine::images::image
