// Writing FITS files: the header cards and the big-endian single-precision raster.
//
//   header   SIMPLE, BITPIX, NAXIS, NAXIS1..n, EXTEND, BSCALE/BZERO/BLANK (a FITS
//            source's, with its stored values), per axis CTYPE/CRVAL/CDELT/
//            CRPIX/CUNIT (and PCi_i unless 1), the direction's PCi_j (unless the identity),
//            or in the CD form (a CD header's copy, a distortion projection) CDi_j in
//            place of every CDELT and PC card, LONPOLE/LATPOLE
//            (unless the defaults), RADESYS/EQUINOX, SPECSYS, BUNIT, OBJECT, TELESCOP,
//            BMAJ/BMIN/BPA, END; 80-byte cards, blank-padded to a multiple of 2880 bytes
//   data     the values getdata gives: a FITS source's data region as stored (its
//            scaling cards give the values back), else the raster as big-endian IEEE
//            singles (BITPIX -32) or, for a Double raster, doubles (BITPIX -64); NAXIS1
//            (the last NumPy axis) fastest, zero-padded to a multiple of 2880 bytes;
//            nothing for no elements
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/raster.hpp"
#include "images/replace.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"
#include "values/datafile.hpp"

namespace tavorine::images::write {

using image::ImageError;

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// Bytes of a card before its value: the keyword (8) and "= ".
constexpr std::size_t kValueColumn = 10;

// Elements converted and written at a time: small enough to stay in the cache between
// the conversion and the write.
constexpr std::size_t kChunkElements = std::size_t{1} << 18;

// A new file written beside the target under a temporary name and renamed over it when
// complete, so that a reader mapping the old file keeps it whole; removed when dropped
// uncommitted.
class ReplacingFile {
 public:
  // The file's blocks are reserved for `size` bytes up front: a file renamed over
  // another with blocks still to allocate makes the file system flush it during the
  // rename, which costs more than writing it. A full disk is reported here.
  static Result<ReplacingFile, datafile::OsError> create(const std::string& target, std::uint64_t size) {
    ReplacingFile file;
    file.target_ = target;
    // A leftover or planted file under the next name is never reused or truncated.
    for (;;) {
      file.temporary_ = replace::temporary_beside(target, "fits", datafile::write_atomic_seq.fetch_add(1));
      file.fd_ = datafile::Fd(::open(file.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (file.fd_.valid()) {
        replace::hold(file.fd_.get());
        break;
      }
      if (errno != EEXIST) return fail(datafile::OsError{errno});
    }
    if (size != 0 && size <= static_cast<std::uint64_t>(INT64_MAX) &&
        ::fallocate(file.fd_.get(), 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL) {
      return fail(datafile::OsError{errno});
    }
    return file;
  }
  ReplacingFile(ReplacingFile&& other) noexcept
      : target_(std::move(other.target_)),
        temporary_(std::move(other.temporary_)),
        fd_(std::move(other.fd_)),
        size_(other.size_),
        committed_(other.committed_) {
    other.committed_ = true;  // the temporary is this object's now
  }
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile() {
    fd_ = datafile::Fd();
    if (!committed_) (void)::unlink(temporary_.c_str());
  }

  Status<datafile::OsError> append(std::span<const std::uint8_t> bytes) {
    TV_CHECK(datafile::pwrite_all(fd_.get(), bytes, size_));
    size_ += bytes.size();
    return {};
  }
  Status<datafile::OsError> append(std::span<const std::byte> bytes) {
    return append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Closes the file and renames it over the target, which keeps its permission bits.
  Status<datafile::OsError> commit() {
    struct stat old {};
    if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd_.get(), old.st_mode & 0777) != 0) {
      return fail(datafile::OsError{errno});
    }
    if (::close(fd_.release()) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
      return fail(datafile::OsError{errno});
    }
    committed_ = true;
    return {};
  }

 private:
  ReplacingFile() = default;
  std::string target_;
  std::string temporary_;
  datafile::Fd fd_;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

std::string card_text(std::string text) {
  text.resize(fits::kCardBytes, ' ');
  return text;
}

// How a direction's frame is written: the axis names of its CTYPEs, and RADESYS and
// EQUINOX when the frame has them.
struct FrameCards {
  std::string_view longitude = "RA", latitude = "DEC";
  std::optional<std::string> radesys;
  std::optional<double> equinox;
};

FrameCards frame_cards(const coordsys::Direction& d) {
  if (d.system == "GALACTIC") return {"GLON", "GLAT", std::nullopt, std::nullopt};
  if (d.system == "ECLIPTIC") return {"ELON", "ELAT", std::nullopt, d.equinox};
  if (d.system == "J2000") return {"RA", "DEC", "FK5", d.equinox.value_or(2000.0)};
  if (d.system == "B1950") return {"RA", "DEC", "FK4", d.equinox.value_or(1950.0)};
  if (d.system == "ICRS") return {"RA", "DEC", "ICRS", std::nullopt};
  // A RADESYS value read from a header and kept as it was ("FK5" at another equinox).
  for (const std::string_view radesys : {"FK5", "FK4", "FK4-NO-E", "GAPPT"}) {
    if (d.system == radesys) return {"RA", "DEC", d.system, d.equinox};
  }
  return {};
}

// "RA---SIN", "DEC--SIN", "GLON-SIN": the axis name padded with hyphens to four
// characters, a hyphen, the projection.
std::string celestial_ctype(std::string_view axis, std::string_view projection) {
  std::string ctype(axis);
  ctype.resize(4, '-');
  return fmt::format("{}-{}", ctype, projection);
}

// The world-coordinate cards of FITS axis k (pixel axis k - 1).
struct AxisCards {
  std::string ctype;
  double crval = 0.0, cdelt = 0.0, crpix = 0.0;
  std::string cunit;
  double pc = 1.0;  // a per-axis coordinate's diagonal entry
};

// The shortest decimal x near product / factor for which x * factor is `product`: the
// card value a reader that multiplies by `factor` read `product` from, when there is one.
double card_value_of(double product, double factor) {
  double best = product / factor;
  if (!std::isfinite(best)) return best;
  std::size_t best_length = SIZE_MAX;
  double candidate = best;
  for (int i = 0; i < 4; ++i) candidate = std::nextafter(candidate, -INFINITY);
  for (int i = 0; i < 9; ++i, candidate = std::nextafter(candidate, INFINITY)) {
    if (candidate * factor != product) continue;
    const std::size_t length = Card::floating_text(candidate).size();
    if (length < best_length) {
      best = candidate;
      best_length = length;
    }
  }
  return best;
}

// An angle in `unit` as the degrees a FITS card holds. From radians (what a header's
// degrees became when read, x * kDegree), the shortest decimal that reads back to the
// same radians: the header's own value when the image came from one, so that a copy of
// a copy keeps every card bit for bit.
double in_degrees(std::string_view unit, double value) {
  if (unit == "deg" || unit == "degree" || unit == "degrees") return value;
  const double radians = coordsys::angle_to_radians(unit, value);
  if (unit != "rad" || !std::isfinite(radians)) return radians * kDegreesPerRadian;
  return card_value_of(radians, coordsys::kDegree);
}

std::optional<AxisCards> axis_cards(const coordsys::CoordinateSystem& coords, std::uint64_t pixel_axis) {
  for (const coordsys::Coordinate& c : coords.coords) {
    if (const auto* d = std::get_if<coordsys::Direction>(&c)) {
      for (int i = 0; i < 2; ++i) {
        if (d->axes[i] != pixel_axis) continue;
        const FrameCards frame = frame_cards(*d);
        return AxisCards{
            celestial_ctype(i == 0 ? frame.longitude : frame.latitude, d->projection),
            in_degrees(d->units[i], d->crval[i]),
            in_degrees(d->units[i], d->cdelt[i]),
            d->crpix[i] + 1.0,
            "deg",
        };
      }
      continue;
    }
    const auto& p = std::get<coordsys::PerAxis>(c);
    for (std::size_t j = 0; j < p.axes.size(); ++j) {
      if (p.axes[j] != pixel_axis) continue;
      const bool stokes = p.name.starts_with("stokes");
      const bool spectral = !stokes && p.name.starts_with("spectral");
      // The axis as it was read (its type and the unit its values are in), else by kind.
      std::string ctype = !p.ctype.empty() ? p.ctype
                          : stokes         ? "STOKES"
                          : spectral       ? "FREQ"
                                           : fmt::format("LINEAR{}", pixel_axis);
      std::string unit = !p.unit.empty() ? p.unit : spectral ? "Hz" : "";
      return AxisCards{std::move(ctype), p.crval[j], p.cdelt[j], p.crpix[j] + 1.0, std::move(unit), p.pc[j]};
    }
  }
  return std::nullopt;
}

// The "value" of imageinfo.restoringbeam.{field} when it is a Double.
std::optional<double> beam_value(const TableRecord& imageinfo, std::string_view field) {
  const RecordValue* beam = imageinfo.get("restoringbeam");
  const auto* beam_record = beam ? beam->get_if<TableRecord>() : nullptr;
  const RecordValue* entry = beam_record ? beam_record->get(field) : nullptr;
  const auto* entry_record = entry ? entry->get_if<TableRecord>() : nullptr;
  const RecordValue* value = entry_record ? entry_record->get("value") : nullptr;
  const auto* number = value ? value->get_if<double>() : nullptr;
  return number ? std::optional<double>(*number) : std::nullopt;
}

// How the raster is written: the element type, and the scaling cards that turn the
// stored elements into the values getdata gives.
struct DataForm {
  std::int32_t bitpix = -32;
  std::optional<double> bscale, bzero;
  std::optional<std::int64_t> blank;
  // A FITS source's data region, copied as it stands under its own BITPIX and scaling:
  // exactly its values, without decoding them.
  std::optional<std::span<const std::uint8_t>> stored;
};

Result<DataForm, ImageError> data_form(const image::Image& image, std::uint64_t count) {
  if (const auto* f = std::get_if<image::FitsImageInfo>(&image.source())) {
    const fits::FitsLayout& layout = f->fits.layout();
    const std::span<const std::uint8_t> data = TV_TRY(f->fits.data());
    // A region of another size is left to the decoder, which reports it.
    if (data.size() / layout.element_bytes() == count) {
      DataForm form;
      form.bitpix = layout.bitpix;
      if (layout.bscale != 1.0) form.bscale = layout.bscale;
      if (layout.bzero != 0.0) form.bzero = layout.bzero;
      form.blank = layout.blank;
      form.stored = data.first(count * layout.element_bytes());
      return form;
    }
  }
  DataForm form;
  form.bitpix = image.data_kind() == types::ElementKind::Double ? -64 : -32;
  return form;
}

// The header text, or the refusal of a value FITS cannot carry in a card.
class HeaderBuilder {
 public:
  explicit HeaderBuilder(const std::string& path) : path_(path) {}

  void number(std::string_view keyword, std::string_view text) { text_ += Card::number(keyword, text); }
  Status<ImageError> real(std::string_view keyword, double value) {
    if (!std::isfinite(value)) {
      return fail(ImageError::invalid(
          path_, fmt::format("cannot write the non-finite value {} as FITS card {}", Card::floating_text(value), keyword)));
    }
    text_ += Card::floating(keyword, value);
    return {};
  }
  Status<ImageError> quoted(std::string_view keyword, std::string_view value) {
    if (!Card::quoted_fits(value)) {
      return fail(ImageError::invalid(path_, fmt::format("the value of FITS card {} is not printable ASCII of at "
                                                         "most {} characters once quoted: \"{}\"",
                                                         keyword, fits::kCardBytes - kValueColumn, value)));
    }
    text_ += Card::quoted(keyword, value);
    return {};
  }
  // The cards, END and the blank padding to a whole number of blocks.
  std::string finish() {
    text_ += Card::end_card();
    text_.resize((text_.size() + fits::kBlockBytes - 1) / fits::kBlockBytes * fits::kBlockBytes, ' ');
    return std::move(text_);
  }

 private:
  const std::string& path_;
  std::string text_;
};

// Whether the first coordinate that holds pixel axis `axis` is `d`: that one's axis cards
// are written.
bool axis_is_direction(const coordsys::CoordinateSystem& coords, std::uint64_t axis, const coordsys::Direction& d) {
  for (const coordsys::Coordinate& c : coords.coords) {
    const std::vector<std::uint64_t> axes = c.pixel_axes();
    if (std::find(axes.begin(), axes.end(), axis) != axes.end()) return std::get_if<coordsys::Direction>(&c) == &d;
  }
  return false;
}

// A cross-term keyword: PCi_j, CDi_j (row i, column j) or CROTAi, axes 1 .. n.
struct MatrixTerm {
  std::string_view prefix;
  std::uint64_t row = 0, column = 0;
};

std::optional<MatrixTerm> matrix_term(std::string_view keyword, std::uint64_t n) {
  const auto axis = [n](std::string_view digits, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size() && out >= 1 && out <= n;
  };
  MatrixTerm t;
  if (keyword.starts_with("CROTA")) {
    t.prefix = "CROTA";
    return axis(keyword.substr(5), t.row) ? std::optional(t) : std::nullopt;
  }
  if (!keyword.starts_with("PC") && !keyword.starts_with("CD")) return std::nullopt;
  t.prefix = keyword.substr(0, 2);
  const std::string_view rest = keyword.substr(2);
  const std::size_t sep = rest.find('_');
  if (sep == std::string_view::npos || !axis(rest.substr(0, sep), t.row) || !axis(rest.substr(sep + 1), t.column)) {
    return std::nullopt;
  }
  return t;
}

// The first direction, when the axis cards written are its own.
const coordsys::Direction* written_direction(const coordsys::CoordinateSystem& coords) {
  for (const coordsys::Coordinate& c : coords.coords) {
    const auto* d = std::get_if<coordsys::Direction>(&c);
    if (d == nullptr) continue;
    // The axis cards name the axes of the coordinate that holds them first: when another
    // coordinate claims one of the direction's axes earlier, these cards are not its.
    return axis_is_direction(coords, d->axes[0], *d) && axis_is_direction(coords, d->axes[1], *d) ? d : nullptr;
  }
  return nullptr;
}

// Whether the header is written with CDi_j: a direction read from CDi_j keeps that form,
// and a projection with distortion terms (TPV, TAN with PV cards) needs it, since the
// terms act on the CD matrix's output and a reader applies them before CDELTi scaling
// when the header has the PC form.
bool cd_form(const coordsys::CoordinateSystem& coords, const coordsys::Direction* d) {
  if (coords.cd_matrix) return true;
  return d != nullptr && (d->projection == "TPV" || (d->projection.starts_with("TAN") && !d->pv.empty()));
}

// The cards of the first direction beyond its axes (its matrix, its pole, its frame)
// and the first spectral coordinate's frame.
Status<ImageError> frame_and_system_cards(const coordsys::CoordinateSystem& coords, HeaderBuilder& h) {
  const coordsys::Direction* direction = nullptr;
  const coordsys::PerAxis* spectral = nullptr;
  for (const coordsys::Coordinate& c : coords.coords) {
    if (const auto* d = std::get_if<coordsys::Direction>(&c)) {
      if (direction == nullptr) direction = d;
    } else if (spectral == nullptr && c.kind_word() == "spectral") {
      spectral = &std::get<coordsys::PerAxis>(c);
    }
  }
  if (direction != nullptr) {
    const coordsys::Direction& d = *direction;
    const bool written = written_direction(coords) == direction;
    if (written && cd_form(coords, direction)) {
      for (int i = 0; i < 2; ++i) {
        const double step = in_degrees(d.units[i], d.cdelt[i]);
        for (int j = 0; j < 2; ++j) {
          TV_CHECK(h.real(fmt::format("CD{}_{}", d.axes[i] + 1, d.axes[j] + 1), step * d.pc[2 * i + j]));
        }
      }
    } else if (written && (d.pc[0] != 1.0 || d.pc[1] != 0.0 || d.pc[2] != 0.0 || d.pc[3] != 1.0)) {
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
          TV_CHECK(h.real(fmt::format("PC{}_{}", d.axes[i] + 1, d.axes[j] + 1), d.pc[2 * i + j]));
        }
      }
    }
    if (written) {
      for (const coordsys::Direction::Parameter& p : d.pv) {
        TV_CHECK(h.real(fmt::format("PV{}_{}", d.axes[p.axis] + 1, p.m), p.value));
      }
      for (const auto& [keyword, value] : d.sip) {
        // A record from elsewhere may hold any name; only a FITS keyword becomes a card.
        if (keyword.empty() || keyword.size() > 8 || keyword.find_first_not_of("ABPORDE_0123456789") != std::string::npos) {
          continue;
        }
        // A_ORDER and the other orders are integers.
        if (keyword.ends_with("ORDER") && value == std::trunc(value) && std::fabs(value) < 1e9) {
          h.number(keyword, std::to_string(static_cast<long long>(value)));
        } else {
          TV_CHECK(h.real(keyword, value));
        }
      }
    }
    // A pole equal to its default is not kept (Direction::drop_default_poles).
    if (d.longpole) TV_CHECK(h.real("LONPOLE", *d.longpole));
    if (d.latpole) TV_CHECK(h.real("LATPOLE", *d.latpole));
    const FrameCards frame = frame_cards(d);
    if (frame.radesys) TV_CHECK(h.quoted("RADESYS", *frame.radesys));
    if (frame.equinox) TV_CHECK(h.real("EQUINOX", *frame.equinox));
  }
  if (spectral != nullptr) {
    if (!coords.specsys_unstated || !spectral->system.empty()) {
      TV_CHECK(h.quoted("SPECSYS", spectral->system.empty() ? "LSRK" : coordsys::frame_to_specsys(spectral->system)));
    }
    if (spectral->restfreq) TV_CHECK(h.real("RESTFRQ", *spectral->restfreq));
    if (spectral->restwav) TV_CHECK(h.real("RESTWAV", *spectral->restwav));
  } else {
    if (coords.restfreq) TV_CHECK(h.real("RESTFRQ", *coords.restfreq));
    if (coords.restwav) TV_CHECK(h.real("RESTWAV", *coords.restwav));
  }
  return {};
}

Result<std::string, ImageError> header_text(const image::Image& image, const std::string& path, const DataForm& form) {
  const std::vector<std::uint64_t>& shape = image.shape();
  const std::size_t n = shape.size();
  HeaderBuilder h(path);
  h.number("SIMPLE", "T");
  h.number("BITPIX", std::to_string(form.bitpix));
  h.number("NAXIS", std::to_string(n));
  for (std::size_t k = 1; k <= n; ++k) h.number(fmt::format("NAXIS{}", k), std::to_string(shape[n - k]));
  h.number("EXTEND", "T");
  if (form.bscale) TV_CHECK(h.real("BSCALE", *form.bscale));
  if (form.bzero) TV_CHECK(h.real("BZERO", *form.bzero));
  if (form.blank) h.number("BLANK", std::to_string(*form.blank));
  const coordsys::Direction* direction = written_direction(image.coords());
  const bool cd = cd_form(image.coords(), direction);
  for (std::size_t k = 1; k <= n; ++k) {
    const auto cards = axis_cards(image.coords(), k - 1);
    if (!cards) continue;
    TV_CHECK(h.quoted(fmt::format("CTYPE{}", k), cards->ctype));
    TV_CHECK(h.real(fmt::format("CRVAL{}", k), cards->crval));
    const bool of_direction = direction != nullptr && (direction->axes[0] == k - 1 || direction->axes[1] == k - 1);
    if (!cd) {
      TV_CHECK(h.real(fmt::format("CDELT{}", k), cards->cdelt));
      if (cards->pc != 1.0) TV_CHECK(h.real(fmt::format("PC{}_{}", k, k), cards->pc));
    } else if (!of_direction) {
      // The direction's rows come with its matrix.
      TV_CHECK(h.real(fmt::format("CD{}_{}", k, k), cards->cdelt * cards->pc));
    }
    TV_CHECK(h.real(fmt::format("CRPIX{}", k), cards->crpix));
    TV_CHECK(h.quoted(fmt::format("CUNIT{}", k), cards->cunit));
  }
  TV_CHECK(frame_and_system_cards(image.coords(), h));
  // The terms tying coordinates together, in the form the other matrix cards take: a
  // PC term is its CD term over the row's step.
  for (const auto& [keyword, value] : image.coords().cross_terms) {
    const auto term = matrix_term(keyword, n);
    if (!term) continue;  // a record from elsewhere may hold any name
    if (term->prefix == "CROTA") {
      // A rotation stands only where there is no matrix.
      if (!cd) TV_CHECK(h.real(keyword, value));
      continue;
    }
    double v = value;
    if ((term->prefix == "CD") != cd) {
      const auto cards = axis_cards(image.coords(), term->row - 1);
      const double step = cards ? cards->cdelt : 1.0;
      v = cd ? value * step : value / step;
    }
    TV_CHECK(h.real(fmt::format("{}{}_{}", cd ? "CD" : "PC", term->row, term->column), v));
  }
  const ImageMeta meta = ImageMeta::from_image(image);
  if (!meta.unit.empty()) TV_CHECK(h.quoted("BUNIT", meta.unit));
  const RecordValue* object = meta.imageinfo.get("objectname");
  if (const auto* name = object ? object->get_if<std::string>() : nullptr; name && !name->empty()) {
    TV_CHECK(h.quoted("OBJECT", *name));
  }
  if (const std::string& telescope = image.coords().telescope; !telescope.empty()) {
    TV_CHECK(h.quoted("TELESCOP", telescope));
  }
  // The axes are read in degrees and kept in arcseconds: written back as the degrees read.
  if (const auto major = beam_value(meta.imageinfo, "major")) TV_CHECK(h.real("BMAJ", card_value_of(*major, 3600.0)));
  if (const auto minor = beam_value(meta.imageinfo, "minor")) TV_CHECK(h.real("BMIN", card_value_of(*minor, 3600.0)));
  if (const auto angle = beam_value(meta.imageinfo, "positionangle")) TV_CHECK(h.real("BPA", *angle));
  return h.finish();
}

}  // namespace

Status<ImageError> check_axes_writable(const coordsys::CoordinateSystem& coords, std::string_view path) {
  // A tabulated axis (CTYPE "xxxx-TAB") takes its world values from a binary table
  // extension that names it in PSi_0, PSi_1, PVi_3...: no image here holds that table,
  // and a copy naming the axis without it is a file no reader can load.
  const auto tabulated = [](std::string_view ctype) { return ctype.size() >= 8 && ctype.ends_with("-TAB"); };
  for (const coordsys::Coordinate& c : coords.coords) {
    std::string ctype;
    std::uint64_t axis = 0;
    if (const auto* d = std::get_if<coordsys::Direction>(&c)) {
      if (d->projection != "TAB") continue;
      ctype = "TAB projection";
      axis = d->axes[0];
    } else {
      const auto& p = std::get<coordsys::PerAxis>(c);
      if (!tabulated(p.ctype)) continue;
      ctype = text::quoted(p.ctype);
      axis = p.axes.empty() ? 0 : p.axes.front();
    }
    return fail(ImageError::invalid(
        path, fmt::format("cannot write FITS axis {} ({}): its world values come from a lookup table "
                                  "that the image does not hold",
                                  axis + 1, ctype)));
  }
  return {};
}

std::string Card::number(std::string_view keyword, std::string_view text) {
  return card_text(fmt::format("{:<8}= {:>20}", keyword, text));
}

std::string Card::quoted(std::string_view keyword, std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += '\'';
  return card_text(fmt::format("{:<8}= {:<20}", keyword, quoted));
}

bool Card::quoted_fits(std::string_view value) {
  std::size_t quoted = 2;
  for (const char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
    quoted += c == '\'' ? 2 : 1;
  }
  return quoted <= fits::kCardBytes - kValueColumn;
}

std::string Card::floating_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest text that reads back as the same double (at most 17 significant
  // digits), in fixed form when that fits the 20-character value field, else in the
  // shorter of the two forms: a 0.1 mas pixel needs
  // every digit (ten would move it by half a pixel), and the 20-character value field
  // holds them for all but a few negative values with 17 digits and an exponent.
  const auto shortest = [value](std::chars_format format) {
    char buffer[512];  // the fixed form of the largest double has 309 digits
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (const auto e = text.find('e'); e != std::string::npos) {
      text[e] = 'E';
      // "E-05" as "E-5", "E+09" as "E9".
      std::size_t digits = e + 1;
      if (text[digits] == '+') {
        text.erase(digits, 1);
      } else if (text[digits] == '-') {
        ++digits;
      }
      while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
    } else if (text.find('.') == std::string::npos) {
      text += ".0";  // a real, not an integer card
    }
    return text;
  };
  std::string fixed = shortest(std::chars_format::fixed);
  std::string scientific = shortest(std::chars_format::scientific);
  constexpr std::size_t kValueField = 20;
  return fixed.size() <= kValueField || fixed.size() <= scientific.size() ? fixed : scientific;
}

std::string Card::floating(std::string_view keyword, double value) { return number(keyword, floating_text(value)); }

std::string Card::end_card() { return card_text("END"); }

Status<ImageError> tofits(const image::Image& image, const std::string& path) {
  const types::ElementKind kind = image.data_kind();
  if (kind != types::ElementKind::Float && kind != types::ElementKind::Double) {
    return fail(ImageError::invalid(image.path(), "only numeric rasters export to FITS"));
  }
  // A FITS image with more axes than a reader accepts would be written but never opened again.
  if (image.shape().size() > fits::kMaxAxes) {
    return fail(ImageError::invalid(image.path(), fmt::format("a FITS image has at most {} axes, this one has {}",
                                                              fits::kMaxAxes, image.shape().size())));
  }
  TV_CHECK(check_axes_writable(image.coords(), image.path()));
  // Only a regular file (a symbolic link's target) is replaced: never a device, a FIFO,
  // a socket or a directory that happens to stand at the path.
  const auto target = replace::resolve(path, false);
  if (!target) return fail(ImageError::invalid(path, fmt::format("cannot create FITS: {}", target.error())));
  const auto count = raster::element_count(image.shape());
  if (!count || *count > INT64_MAX / 2 / sizeof(double)) {
    return fail(ImageError::invalid(image.path(), "the raster is too large to write"));
  }
  const DataForm form = TV_TRY(data_form(image, *count));
  const std::string header = TV_TRY(header_text(image, path, form));
  const std::uint64_t data_bytes = *count * static_cast<std::uint64_t>(std::abs(form.bitpix) / 8);
  const std::uint64_t padding = data_bytes % fits::kBlockBytes == 0 ? 0 : fits::kBlockBytes - data_bytes % fits::kBlockBytes;
  // A Double raster is read whole before the target is touched.
  std::vector<double> doubles;
  if (!form.stored && form.bitpix == -64) {
    doubles.resize(*count);
    TV_CHECK(image.read_into(std::span(doubles)));
    byte_order::to_order(std::span(doubles), true);
  }
  replace::sweep(target->path, "fits");
  auto file = ReplacingFile::create(target->path, header.size() + data_bytes + padding);
  if (!file) return fail(ImageError::invalid(path, fmt::format("cannot create FITS: {}", file.error().message())));
  auto write_error = [&](const datafile::OsError& e) {
    return ImageError::invalid(path, fmt::format("FITS write: {}", e.message()));
  };
  TV_TRY_MAP(file->append(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size())),
             write_error);
  if (form.stored) {
    TV_TRY_MAP(file->append(*form.stored), write_error);
  } else if (form.bitpix == -64) {
    TV_TRY_MAP(file->append(std::as_bytes(std::span<const double>(doubles))), write_error);
  } else {
    TV_CHECK(raster::read_big_endian_chunks(image, kChunkElements,
                                            [&](std::span<const float> values) -> Status<ImageError> {
                                              TV_TRY_MAP(file->append(std::as_bytes(values)), write_error);
                                              return {};
                                            }));
  }
  if (padding != 0) {
    static constexpr std::uint8_t kZeros[fits::kBlockBytes] = {};
    TV_TRY_MAP(file->append(std::span(kZeros, padding)), write_error);
  }
  TV_TRY_MAP(file->commit(), write_error);
  return {};
}

}  // namespace tavorine::images::write
