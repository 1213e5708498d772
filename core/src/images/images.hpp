// images/: coordinate systems, image tables and FITS files, one file per stage
// (coordsys, wcs, coord_record, image, source, fits, regrid, write_fits, write_table,
// replace); this header is the contract. May include values/ and the table engine's
// public headers (the tiled manager's names come through them); never storage/,
// table/internal/ or taql/.
//
// Images: coordinate systems with pixel/world conversion, the coordinate record kept
// with image tables, and single-image FITS files.
//
// A coordinate system is a plain value: a list of coordinates, each claiming one or two
// pixel axes, plus (when it was read from a coordinate record) that whole record, which
// then stands for the system whenever a record is asked for. Pixel axes are numbered in
// storage order (pixel axis 0 varies fastest: FITS axis 1, the last NumPy axis) and
// pixel positions are 0-based. World values of a direction are radians; of every other
// coordinate, the coordinate's own units. Only the SIN projection converts; a direction
// in another projection still opens and reads, and its conversions fail with
// UnsupportedProjection.
//
// A FITS image is the primary header and data unit of a file, read-only and mapped; an
// opened one never changes, so any number of threads may read it at once.
//
//   header block   2880 bytes: 36 cards; the header is a whole number of blocks
//   card             80 bytes: 0-7 keyword | 8 "=" when the card has a value |
//                              9-79 value, then an optional "/ comment"
//   data region    from the block after the END card: PCOUNT/GCOUNT-scaled raster of
//                  |BITPIX|/8-byte big-endian elements; NAXIS1 varies fastest. No
//                  padding needed after the last data byte.
//
// Files are outside input: every size, offset and count read from one is checked with
// overflow-safe arithmetic before anything is allocated from it.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "result.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "values/datafile.hpp"
#include "values/record.hpp"

namespace tavorine::images {

using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

// =======================================================================================
// FITS files
namespace fits {

inline constexpr std::size_t kCardBytes = 80;
inline constexpr std::size_t kBlockBytes = 2880;
inline constexpr std::uint64_t kMaxAxes = 20;
// An axis longer than this cannot be carried in an array shape (unsigned 32-bit).
inline constexpr std::uint64_t kMaxAxisLength = 0xFFFFFFFFu;

// One card's value: logical (T/F), integer, float or string.
using CardValue = std::variant<bool, std::int64_t, double, std::string>;

struct Card {
  std::string keyword;
  std::optional<CardValue> value;  // absent without "=" in byte 8, or an empty value
  bool operator==(const Card&) const = default;
};

struct FitsError {
  enum class Kind { NotFits, Io, MalformedCard, Unsupported, Data, Keyword };

  Kind kind = Kind::NotFits;
  std::string path;         // shown lossily as text
  std::string detail;       // the reason, OS text, card message, feature or data text
  std::uint64_t byte = 0;   // MalformedCard: offset of the card's first byte in the file

  static FitsError not_fits(std::string_view path, std::string_view reason);
  static FitsError io(std::string_view path, std::string_view os_text);
  static FitsError malformed_card(std::string_view path, std::uint64_t byte, std::string message);
  static FitsError unsupported(std::string_view path, std::string feature);
  static FitsError data(std::string_view path, std::string text);
  // "{path}: invalid {keyword}: {why}": a mandatory keyword missing or out of its domain.
  static FitsError keyword(std::string_view path, std::string_view keyword, std::string why);
  // "data region {offset}..{end} exceeds file length {length}"; an end beyond 64 bits
  // shows as 18446744073709551615.
  static FitsError data_region(std::string_view path, std::uint64_t offset,
                               std::optional<std::uint64_t> end, std::uint64_t file_length);

  std::string message() const;
  bool operator==(const FitsError&) const = default;
};

// The message of a card whose value cannot be read ("bad float \"x\"", "bad integer
// \"x\""); the caller adds the path and the card's offset.
struct CardError {
  std::string message;
};

// Splits one 80-byte card. COMMENT, HISTORY, END and blank-keyword cards get no value.
// REQUIRES: card.size() == kCardBytes.
Result<Card, CardError> parse_card(std::span<const std::uint8_t> card);

// The primary header: at most one card per keyword (a later card replaces an earlier one
// and moves to the end); COMMENT, HISTORY, END and blank keywords are never stored.
// Look-ups take the card of that keyword only when it has a value.
class FitsHeader {
 public:
  // The header of the cards in file order, each keyword kept at its last card.
  static FitsHeader from_cards(std::vector<Card> in_file_order);

  const std::vector<Card>& cards() const { return cards_; }

  // Names given to get, f64_of, axis_f64 and axis_str are turned into ASCII upper case.
  const CardValue* get(std::string_view name) const;
  // An integer (converted) or float value; absent for logicals, strings and no card.
  std::optional<double> f64_of(std::string_view name) const;
  // f64_of of prefix + decimal n (NAXIS + 3 -> NAXIS3).
  std::optional<double> axis_f64(std::string_view prefix, std::uint64_t n) const;
  // The string value of prefix + decimal n; absent when missing or not a string.
  std::optional<std::string> axis_str(std::string_view prefix, std::uint64_t n) const;
  // The string value of a keyword, compared exactly.
  std::optional<std::string> string_of(std::string_view name) const;
  // Appends a card, first dropping any earlier card of its keyword.
  void put(Card card);

 private:
  const Card* find(std::string_view keyword) const;
  void reindex();

  std::vector<Card> cards_;
  std::unordered_map<std::string, std::size_t> index_;  // keyword -> position in cards_
};

// The layout of a primary HDU as read from its bytes: everything open checks, with the
// data region's extent known to lie inside the bytes.
struct FitsLayout {
  FitsHeader header;
  // NAXIS1 .. NAXISn, each present and <= kMaxAxisLength; NAXIS is at least 1 (a header
  // without axes holds no data here). A WCSAXES above NAXIS adds axes of length 1, so
  // that every world axis has its pixel axis.
  std::vector<std::uint64_t> axis_lengths;
  std::int32_t bitpix = -32;          // an integer card: 8, 16, 32, 64, -32 or -64
  double bscale = 1.0;                // finite
  double bzero = 0.0;                 // finite
  std::optional<std::int64_t> blank;  // integer BITPIX only: the stored value of a blank pixel
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;
  // Cards the image reads whose values are not valid FITS or not of their keyword's
  // kind, read as other readers read them: one line each, for the caller to show.
  std::vector<std::string> warnings;

  // Elements of the raster: the product of the axis lengths (1 for no axes).
  std::uint64_t pixel_count() const;
  std::uint64_t element_bytes() const;
};

// Reads and checks the header of a file's bytes (the whole file). `path` only names
// the file in errors. Never reads past the end of `bytes`.
Result<FitsLayout, FitsError> read_layout(std::span<const std::uint8_t> bytes, std::string_view path);

// The raster's decoded element type: Float for BITPIX -32 without scaling (BSCALE 1,
// BZERO 0), Double for every other. Every element becomes value * BSCALE + BZERO (no
// fused multiply-add; integers and IEEE values alike, as the standard scales them), an
// integer BLANK value NaN.
enum class Decoded { Float, Double };
Decoded decoded_type(const FitsLayout& layout);

// Decodes the data region `data` (as located by the layout) into `out`, which holds
// pixel_count() elements of the decoded type. Data that holds a different number of
// elements (PCOUNT > 0, GCOUNT > 1) is "decoded {} pixels, expected {}".
Status<FitsError> decode_into(const FitsLayout& layout, std::span<const std::uint8_t> data,
                              std::string_view path, std::span<float> out);
Status<FitsError> decode_into(const FitsLayout& layout, std::span<const std::uint8_t> data,
                              std::string_view path, std::span<double> out);

// An opened FITS file: its layout and a read-only map of the whole file.
class FitsImage {
 public:
  static Result<FitsImage, FitsError> open(const std::string& path);

  const std::string& path() const { return path_; }
  const FitsLayout& layout() const { return layout_; }
  const FitsHeader& header() const { return layout_.header; }
  // The data region, a view into the map; checked against the file length again.
  Result<std::span<const std::uint8_t>, FitsError> data() const;
  // The raster as a new array of the image's shape (NAXISn first, NAXIS1 last).
  Result<ArrayValue, FitsError> decode() const;
  // The raster into a caller's buffer of pixel_count() elements of decoded_type().
  template <class T>
  Status<FitsError> decode_into(std::span<T> out) const;

 private:
  std::string path_;
  FitsLayout layout_;
  datafile::Buffer file_;
};

template <class T>
Status<FitsError> FitsImage::decode_into(std::span<T> out) const {
  auto data = this->data();
  if (!data) return fail(std::move(data).error());
  return fits::decode_into(layout_, *data, path_, out);
}

}  // namespace fits

// =======================================================================================
// Coordinate systems
namespace coordsys {

inline constexpr double kDegree = 0.017453292519943295;  // radians per degree
// Stokes names made from a FITS axis or a record are capped at this many; no Stokes axis
// has more planes, and the count comes from file data.
inline constexpr std::uint64_t kMaxStokesNames = 256;

struct CoordError {
  enum class Kind {
    UnsupportedProjection,
    OutsideHemisphere,
    RecordField,
    VectorLength,
    UnsupportedAxis,
    UnsupportedParameter,
    CoupledAxes,
  };

  Kind kind = Kind::RecordField;
  std::string text;      // UnsupportedProjection: the projection; RecordField: the field;
                         // UnsupportedAxis: the axis type; UnsupportedParameter: the keyword
  std::string expected;  // RecordField
  double r = 0.0;        // OutsideHemisphere; UnsupportedParameter: its value
  std::uint64_t first = 0, second = 0;  // VectorLength

  static CoordError unsupported_projection(std::string projection);
  static CoordError outside_hemisphere(double r);
  static CoordError record_field(std::string field, std::string expected);
  static CoordError vector_length(std::uint64_t first, std::uint64_t second);
  // "unsupported spectral axis {ctype} (only linear axes convert)": an axis whose world
  // values are not a line in its pixels (VOPT-F2W, a logarithmic or tabulated axis).
  static CoordError unsupported_axis(std::string ctype);
  // A projection parameter the conversions do not implement (a SIN reference point away
  // from the native pole), refused rather than converted as if it were absent.
  static CoordError unsupported_parameter(std::string keyword, double value);
  // A matrix term of a FITS header that ties an axis to another coordinate's (PC3_1, or
  // PC1_2 between two linear axes): the coordinates hold no such term, so nothing of
  // the system converts rather than converting without it.
  static CoordError coupled_axes(std::string keyword, double value);

  std::string message() const;
  bool operator==(const CoordError&) const = default;
};

// A celestial direction over two pixel axes (longitude, latitude).
//
// Pixel offsets d from crpix go to intermediate world coordinates x = cdelt * (pc . d)
// (pc applied first, then each row scaled by its increment), then through the SIN
// projection to native spherical coordinates, then rotated to the celestial frame with
// the native pole at native longitude `longpole`.
struct Direction {
  std::string name;
  // Reference frame: "J2000", "B1950", "ICRS", "GALACTIC", "ECLIPTIC", or a FITS
  // RADESYS value kept as read ("FK5" at another equinox, "FK4-NO-E", ...).
  std::string system;
  std::string projection;  // only "SIN" converts
  std::string units[2];    // of crval and cdelt: longitude, latitude
  double crval[2] = {0.0, 0.0};
  double crpix[2] = {0.0, 0.0};  // 0-based
  double cdelt[2] = {0.0, 0.0};
  double pc[4] = {1.0, 0.0, 0.0, 1.0};  // row by row
  std::uint64_t axes[2] = {0, 1};
  // Native longitude of the celestial pole, degrees; absent: 0 when the reference
  // latitude is the north pole, 180 otherwise.
  std::optional<double> longpole;
  // Celestial latitude of the native pole, degrees; only kept (a zenithal
  // projection has its pole at the reference point). Absent: the reference latitude.
  std::optional<double> latpole;
  std::optional<double> equinox;  // years, when the header or record gave one
  // Projection parameters PVi_m as read, i naming the longitude (0) or latitude (1)
  // axis. SIN converts with the latitude axis's m = 1 and 2 (the slant orthographic
  // form); every other parameter, and those of projections that do not convert, are
  // kept so that a written copy describes the same image.
  struct Parameter {
    std::uint32_t axis = 0;
    std::uint32_t m = 0;
    double value = 0.0;
    bool operator==(const Parameter&) const = default;
  };
  std::vector<Parameter> pv = {};
  // The distortion cards of a "-SIP" projection (A_ORDER, A_p_q, B_p_q, AP_p_q, BP_p_q),
  // by keyword in header order: only kept, for writing back.
  std::vector<std::pair<std::string, double>> sip = {};
  bool operator==(const Direction&) const = default;

  // The value of PV(axis)_m; 0 when not given.
  double parameter(std::uint32_t axis, std::uint32_t m) const;
  // The value of PV(axis)_m when given.
  std::optional<double> given_parameter(std::uint32_t axis, std::uint32_t m) const;

  // The longitude axis's PV_3 (which stands for LONPOLE where given), longpole, or
  // default_longpole().
  double native_longpole() const;
  // 0 when the reference latitude is the north pole, else 180; either raised by the
  // native longitude of the reference point (the longitude axis's PV_1).
  double default_longpole() const;
  // Forgets a longpole or latpole equal to its default, so that a direction reads the
  // same whether a header or record states the default or leaves it out.
  void drop_default_poles();
  // latpole, or the reference latitude in degrees.
  double native_latpole() const;
};

// Spectral, Stokes and linear coordinates: each entry maps one pixel axis by a line.
// INVARIANT: crval, crpix, cdelt, pc and axes have equal lengths.
struct PerAxis {
  std::string name;  // the kind word ("spectral", "stokes", "linear") and a number
  std::vector<double> crval, crpix, cdelt, pc;
  std::vector<std::uint64_t> axes;
  std::vector<std::string> stokes;  // Stokes plane names; empty unless a Stokes coordinate
  // Spectral frame as a coordinate record names it ("TOPO", "BARY", ...; FITS SPECSYS
  // values are translated); empty for LSRK, the frame a record assumes.
  std::string system = {};
  // The FITS axis type as read ("FREQ", "VRAD", "VOPT-F2W", "WAVE", a linear axis's
  // name); empty for a coordinate made otherwise, written by its kind.
  std::string ctype = {};
  // The unit of crval and cdelt: a spectral axis's "Hz", "m/s" or "m", a linear axis's
  // unit as read. Empty: Hz for a spectral coordinate, none for the others.
  std::string unit = {};
  std::optional<double> restfreq = {};  // Hz
  std::optional<double> restwav = {};   // m
  bool operator==(const PerAxis&) const = default;

  // Forgets a spectral type and unit that are the defaults (FREQ in Hz), so that an axis
  // reads the same whether a header or record states them or leaves them out.
  void drop_default_kind();
};

struct Coordinate : std::variant<Direction, PerAxis> {
  using std::variant<Direction, PerAxis>::variant;
  const std::string& name() const;
  // "direction", "stokes", "spectral" or "linear" (a per-axis name with none of the
  // last three words counts as linear).
  std::string_view kind_word() const;
  // The pixel axes it claims, in its own order.
  std::vector<std::uint64_t> pixel_axes() const;
  bool operator==(const Coordinate&) const = default;
};

struct CoordinateSystem {
  std::vector<Coordinate> coords;
  std::optional<TableRecord> record;  // only for a system read from a record
  std::uint64_t naxes = 0;
  std::string telescope = {};  // FITS TELESCOP, the record's "telescope"; empty when "UNKNOWN"
  // RESTFRQ (Hz) and RESTWAV (m) of a FITS header without a spectral axis, which keep
  // them: kept for a FITS copy.
  std::optional<double> restfreq = {};
  std::optional<double> restwav = {};
  // How the FITS header this came from gave what the coordinates hold, so that a FITS
  // copy gives it the same way: the direction's matrix as CDi_j (its cdelt and pc being
  // the split of it), and no SPECSYS when the header named none.
  bool cd_matrix = false;
  bool specsys_unstated = false;
  // The matrix terms of the header that tie axes of different coordinates together
  // (PC3_1, PC1_2 between two linear axes), by keyword in the standard spelling, each value in the units the axis is written in. The
  // coordinates hold no such term: conversions refuse the system rather than convert
  // without them, and a FITS copy writes them back. Kept in the record as "crossterms"
  // {keyword: value}.
  std::vector<std::pair<std::string, double>> cross_terms = {};

  // The default system of a shape (NumPy order): a direction on the first two pixel
  // axes, then stokes, spectral and linear coordinates; names numbered by position.
  static CoordinateSystem default_for(std::span<const std::uint64_t> shape);

  // From a FITS header, for the validated axis lengths NAXIS1.. (FITS order), as the
  // FITS world-coordinate standard reads it: PCi_j with CDELTi, CDi_j, or CROTA (and the
  // older PCiiijjj, CDiiijjj) for every axis's step, its longitude axis by a CTYPE with a
  // projection code (a bare "RA" is linear), LONPOLE/LATPOLE, the frame from the axis
  // names, RADESYS and EQUINOX, missing CRPIX/CDELT/CRVAL as 0/1/0; pixel axes beyond
  // WCSAXES get no coordinate, and terms tying coordinates together go to cross_terms.
  // Each coordinate is named by
  // its kind and its position in coords, so that the record of the system reads back
  // with the right axes. Any projection is kept, with its PVi_m; NCP is read as the SIN
  // form it is. Values in CUNITn are converted to the units a coordinate keeps (radians;
  // Hz, m/s, m for spectral axes); a unit that does not fit its axis is refused, named
  // with `path`. An axis without CTYPE is linear.
  static Result<CoordinateSystem, fits::FitsError> from_fits(const fits::FitsHeader& header,
                                                             std::span<const std::uint64_t> axis_lengths,
                                                             std::string_view path = {});

  // A complete coordinate record of the coordinates: each one under its kind word and its
  // position ("direction0", "spectral1", ...) beside "pixelmap{i}" and the other
  // per-coordinate fields numbered by the same position.
  static TableRecord completed_record(std::span<const Coordinate> coords, std::string_view telescope = {});
  // The record to store for this system: the stored one, else completed_record.
  TableRecord stored_record() const;
  // The system's record (stored, else completed_record) with "_image_axes" (NumPy
  // numbering) in each coordinate's entry.
  TableRecord to_record() const;
  // Reads a record back; the first bad field ends it. The record is kept whole.
  static Result<CoordinateSystem, CoordError> from_record(const TableRecord& record,
                                                          std::uint64_t naxes);

  // Pixel vector (one entry per pixel axis) to world vector, and back. Axes no coordinate
  // claims give 0.0; a later coordinate overrides an earlier one on a shared axis.
  Result<std::vector<double>, CoordError> to_world(std::span<const double> pixel) const;
  Result<std::vector<double>, CoordError> to_pixel(std::span<const double> world) const;

  bool operator==(const CoordinateSystem&) const = default;
};

// A coordinate system made ready for converting many vectors: the axis checks done and
// each direction's constants computed once, nothing allocated per conversion. Results
// and errors are exactly those of CoordinateSystem::to_world and to_pixel (which use
// it). It refers to the system, which must outlive it and stay unchanged.
class Converter {
 public:
  explicit Converter(const CoordinateSystem& cs);

  // The refusal every conversion of this system gives whatever the vector (a projection
  // or an axis type that does not convert, an axis outside the system), if any.
  const std::optional<CoordError>& refusal() const { return axis_error_; }

  // REQUIRES for both: out.size() == in.size().
  Status<CoordError> to_world(std::span<const double> pixel, std::span<double> world) const;
  Status<CoordError> to_pixel(std::span<const double> world, std::span<double> pixel) const;

 private:
  struct Prepared {
    const Direction* direction = nullptr;  // else a PerAxis
    const PerAxis* per_axis = nullptr;
    double alpha0 = 0, delta0 = 0, step0 = 0, step1 = 0;  // radians
    double cos0 = 0, sin0 = 0, det = 0;
    double cos_pole = -1, sin_pole = 0;  // of the native longitude of the celestial pole
    double xi = 0, eta = 0;              // SIN's slant: PV2_1, PV2_2
  };
  Status<CoordError> direction_to_world(const Prepared& d, std::span<const double> pixel,
                                        std::span<double> world) const;
  Status<CoordError> direction_to_pixel(const Prepared& d, std::span<const double> world,
                                        std::span<double> pixel) const;

  std::uint64_t naxes_ = 0;
  // The coordinates before the first whose pixel axes fail the check (or all of them),
  // and that check's error.
  std::vector<Prepared> prepared_;
  std::optional<CoordError> axis_error_;
};

// Whether a CTYPE names a celestial axis without a projection code ("RA", "DEC--",
// "GLAT"): true for a longitude, false for a latitude, nothing for any other.
std::optional<bool> bare_celestial(std::string_view ctype);
// Whether the axis of `ctypes` (one per pixel axis) is a bare latitude beside a bare
// longitude: the only axis outside a direction whose CROTA turns anything (the pair,
// as other readers rotate it).
bool rotated_bare_latitude(std::span<const std::string> ctypes, std::uint64_t axis);

// The name of a FITS Stokes code: 1..4 are I, Q, U, V; -1..-4 RR, LL, RL, LR; -5..-8
// XX, YY, XY, YX; any other code c is "S{c}".
std::string stokes_name(std::int64_t code);
// The spectral frame as a PerAxis keeps it, from a record's frame name: LSRK (the
// records' default) as empty.
std::string spectral_system(std::string_view text);
// A FITS SPECSYS value as a record's frame name (TOPOCENT is TOPO, BARYCENT is BARY,
// ...), and back; a value without a counterpart is kept as it is.
std::string specsys_to_frame(std::string_view specsys);
std::string frame_to_specsys(std::string_view frame);
// The telescope as a CoordinateSystem keeps it: "UNKNOWN" as empty.
std::string telescope_name(std::string_view text);

// The names of `count` Stokes planes of consecutive codes from `first`.
std::vector<std::string> stokes_letters(std::int64_t first, std::uint64_t count);

// x in `unit` (trimmed; "deg", "degree", "degrees", "arcmin", "'", "arcsec", "\"") in
// radians; any other unit leaves x unchanged.
double angle_to_radians(std::string_view unit, double x);

// A numeric record value as doubles: Int, Int64, Float, Double scalars (one value) and
// arrays of those element types (all elements in storage order); absent otherwise.
std::optional<std::vector<double>> f64s(const RecordValue& value);

}  // namespace coordsys

// =======================================================================================
// Images
//
// An image is a raster with a coordinate system, a brightness unit and two information
// records. It is held in memory (made by regridding), as an image table, or as a FITS
// file. An image table is a table directory marked by a regular file "table.info":
//
//   table.dat        one row; the first array column (description order) is the raster,
//                    its row-0 cell the whole raster; written as the Float column "map"
//                    of a TiledShapeStMan with the image's fixed shape
//   table keywords   "coords" (the coordinate record, required), "imageinfo" (record),
//                    "units" (string), "miscinfo" (record), "logtable" (Table ref)
//   logtable/        an empty log subtable: TIME, PRIORITY, MESSAGE, LOCATION, OBJECT_ID
//   table.info       25 bytes: "Type = Image\n" "SubType = \n" "\n"

namespace image {
class Image;
}  // namespace image

namespace write {

// The metadata that goes with a raster into a new image.
struct ImageMeta {
  TableRecord imageinfo;
  std::string unit;  // without surrounding quotes
  TableRecord miscinfo;

  // The image's imageinfo, miscinfo and unit (its quotes removed).
  static ImageMeta from_image(const image::Image& image);
  // {"imagetype": "Intensity", "objectname": ""}.
  static TableRecord default_info();
};

}  // namespace write

namespace image {

// The error of every image operation; message() gives the text shown to Python.
struct ImageError {
  struct NoSuchImage {
    std::string path;
  };
  struct Invalid {
    std::string path;
    std::string message;
  };
  struct RegridAxis {
    std::uint64_t axis = 0;
    std::uint64_t naxes = 0;
  };
  struct ShapeMismatch {
    std::vector<std::uint64_t> given;
    std::vector<std::uint64_t> image;
  };
  struct DataType {
    std::string type_name;  // Bool, Complex, DComplex, String
  };
  // A finite pixel value that a Float raster could hold only as an infinity, as written
  // out (it may lie beyond a double, as a long double given to putdata may).
  struct BeyondFloat {
    std::string value;
    std::vector<std::uint64_t> pixel;  // NumPy order
  };
  using Case = std::variant<NoSuchImage, table::TableDatError, table::TableReadError, fits::FitsError,
                            coordsys::CoordError, Invalid, table::WriteTableError, RegridAxis, ShapeMismatch,
                            DataType, BeyondFloat>;
  Case error;

  ImageError(table::TableDatError e) : error(std::move(e)) {}    // NOLINT: wrapping is implicit
  ImageError(table::TableReadError e) : error(std::move(e)) {}   // NOLINT
  ImageError(fits::FitsError e) : error(std::move(e)) {}         // NOLINT
  ImageError(coordsys::CoordError e) : error(std::move(e)) {}    // NOLINT
  ImageError(table::WriteTableError e) : error(std::move(e)) {}  // NOLINT
  ImageError(NoSuchImage e) : error(std::move(e)) {}             // NOLINT
  ImageError(Invalid e) : error(std::move(e)) {}                 // NOLINT
  ImageError(RegridAxis e) : error(e) {}                         // NOLINT
  ImageError(ShapeMismatch e) : error(std::move(e)) {}           // NOLINT
  ImageError(DataType e) : error(std::move(e)) {}                // NOLINT
  ImageError(BeyondFloat e) : error(std::move(e)) {}             // NOLINT

  static ImageError no_such_image(std::string_view path);
  // "{path}: {message}".
  static ImageError invalid(std::string_view path, std::string message);

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(error);
  }
  std::string message() const;
};

// An opened FITS image: the file, the coordinate system of its header and its shape
// (NAXISn first, NAXIS1 last: the last axis varies fastest in the file).
struct FitsImageInfo {
  std::string path;
  fits::FitsImage fits;
  coordsys::CoordinateSystem coords;
  std::vector<std::uint64_t> shape;

  static Result<FitsImageInfo, fits::FitsError> open(const std::string& path);
  // "major", "minor" (BMAJ, BMIN in arcsec) and "positionangle" (BPA in deg), each only
  // for a numeric card; each field a record of "value" then "unit".
  TableRecord beam_record() const;
};

// An opened image table, read-only and without a table lock: nothing keeps another
// process from rewriting the raster meanwhile, and each read sees the files as they are.
struct TableImage {
  std::string path;
  std::vector<std::uint64_t> shape;  // NumPy order (last axis fastest)
  coordsys::CoordinateSystem coords;
  std::shared_ptr<const table::Table> table;
  std::size_t raster_column = 0;

  static Result<TableImage, ImageError> open(const std::string& path);
  // A copy of the first table keyword of exactly that name.
  std::optional<RecordValue> keyword_value(std::string_view name) const;
};

// An image held in memory. INVARIANT: shape equals raster.shape.
struct MemoryImage {
  ArrayValue raster;
  std::vector<std::uint64_t> shape;
  coordsys::CoordinateSystem coords;
  write::ImageMeta meta;
};

// An image, whatever holds it. Readers take it by const reference, return copies and
// never change it, so any number of threads may read one image at once.
class Image {
 public:
  using Source = std::variant<MemoryImage, TableImage, FitsImageInfo>;

  Image(Source source) : source_(std::move(source)) {}  // NOLINT: an image is its source

  // A directory with a regular file "table.info" opens as an image table, any other
  // regular file as FITS (symbolic links followed); anything else is NoSuchImage.
  static Result<Image, ImageError> open(const std::string& path);

  const Source& source() const { return source_; }
  Source& source() { return source_; }
  // The image-table directory or FITS file; empty for an in-memory image.
  const std::string& path() const;
  const std::vector<std::uint64_t>& shape() const;
  const coordsys::CoordinateSystem& coords() const;

  // The raster as a new array of the image's shape: an image table's cell as stored
  // (read afresh on every call), a FITS file's decoded values (Float for BITPIX -32,
  // Double otherwise), or a copy of the in-memory raster.
  Result<ArrayValue, ImageError> getdata() const;
  // The element kind getdata gives, without reading the raster: an image table's
  // column type, the FITS decoded type, the in-memory raster's kind.
  types::ElementKind data_kind() const;
  // The raster into `out` (product of shape() elements) converted to the element type of
  // `out` (integers and reals to the nearest value; Bool, complex and String rasters are
  // Invalid), straight from the stored bytes where the storage allows it.
  Status<ImageError> read_into(std::span<float> out) const;
  Status<ImageError> read_into(std::span<double> out) const;
  // Hands the raster of an image table that stores it as Float in the host's byte order
  // to use(values), straight from the mapped file, and answers true; false (use not
  // called) for any other image. use's error is returned.
  Result<bool, ImageError> with_stored_floats(
      const std::function<Status<ImageError>(std::span<const float>)>& use) const;

  // The brightness unit in single quotes ("'Jy/beam'", "''" when there is none).
  std::string unit() const;
  TableRecord imageinfo() const;
  TableRecord miscinfo() const;

 private:
  Source source_;
};

}  // namespace image

// =======================================================================================
// Writing images
namespace write {

// Creates the image table at `path` (layout at the top of this section) with a zero
// raster of `shape` (NumPy order). Something already at the path is replaced only when
// it is an image table; any other directory, a plain table or a file is refused, and so
// is a path that would replace `keep` (the image being saved) or a directory above or
// below it. The table is built beside the path and renamed into place when complete:
// a reader (or a writer killed halfway) sees the old table, the new one, or nothing.
Status<image::ImageError> create_image_table(const std::string& path, std::span<const std::uint64_t> shape,
                                             const coordsys::CoordinateSystem& coords, const ImageMeta& meta,
                                             const std::string& keep = {});

// The source's raster, shape, coordinates and metadata as a new image table at `path`,
// made as create_image_table makes one (with the source kept), its raster in place
// before the table is renamed into place. A raster that is not Float is stored in a
// Double column, so that the copy holds the values getdata gives.
Status<image::ImageError> save_image(const image::Image& source, const std::string& path);

// Stores `array` (NumPy-order shape, numeric elements) as the raster of the image table
// at `path`, converted to Float. The shape must equal the stored raster's, or, when that
// cannot be read, the column's described shape. A finite value that Float can hold only
// as an infinity is refused (ImageError::BeyondFloat) before anything is written; a
// table whose raster column is Double takes every value as it is.
Status<image::ImageError> put_data(const std::string& path, ArrayValue array);
// The same for a Float or Double raster of `shape` (NumPy order) in the caller's memory:
// read from there, not copied into an array value first.
Status<image::ImageError> put_floats(const std::string& path, std::span<const std::uint64_t> shape,
                                     std::span<const float> values);
Status<image::ImageError> put_doubles(const std::string& path, std::span<const std::uint64_t> shape,
                                      std::span<const double> values);

// Integer and Double elements to the nearest single-precision value, Float copied; Bool,
// Complex, DComplex and String arrays come back as the same case, unconverted. A finite
// Double element beyond single precision is refused as put_data refuses it.
Result<ArrayValue, image::ImageError> coerce_float(const ArrayValue& array);

// One FITS header card: its text, exactly 80 bytes (blank-padded).
struct Card {
  // "{keyword:<8}= {text:>20}": logicals, integers and formatted reals.
  static std::string number(std::string_view keyword, std::string_view text);
  // "{keyword:<8}= {quoted:<20}" with the value between single quotes, an embedded quote
  // doubled. REQUIRES: quoted_fits(value).
  static std::string quoted(std::string_view keyword, std::string_view value);
  // The value as written by `floating`: the shortest decimal that reads back as the
  // same double (201.365062881234, 1.4E-05, 1420000000.0), with an upper-case E; it
  // overflows the 20-character field (free format) only when a negative value needs
  // nearly all 17 digits and an exponent. NaN and infinities as NaN/inf/-inf.
  static std::string floating_text(double value);
  static std::string floating(std::string_view keyword, double value);
  static std::string end_card();
  // Whether the value is printable ASCII and fits the card once quoted.
  static bool quoted_fits(std::string_view value);
};

// Refuses, naming the FITS axis (and `path` in the message), coordinates with an axis no
// written image can carry whole (a tabulated "-TAB" axis, whose values live in a table
// extension no image here holds).
Status<image::ImageError> check_axes_writable(const coordsys::CoordinateSystem& coords, std::string_view path);

// Writes the image as a single-HDU FITS file at `path` holding the values getdata gives:
// a FITS source's stored elements with its BITPIX, BSCALE, BZERO and BLANK, else
// BITPIX -32 for a Float raster and -64 for a Double one. The file is
// written beside the target under a temporary name and renamed over it, so a file that
// an open image maps is never truncated. Only a regular file is replaced (a symbolic
// link is followed to its target); a device, FIFO, socket or directory is refused. Non-finite header values and strings that do
// not fit a card are refused before anything is written.
Status<image::ImageError> tofits(const image::Image& image, const std::string& path);

}  // namespace write

// =======================================================================================
// Regridding
namespace regrid {

// At most this many axes are interpolated (2^k corners are summed per output pixel).
inline constexpr std::uint64_t kMaxInterpolatedAxes = 16;

// The image resampled onto `coords` with `outshape` (NumPy order): every output pixel is
// taken through coords to world and through the source's coordinate system back to a
// source pixel, interpolated linearly along `axes` (NumPy axis numbers; order and
// repeats ignored) and by the nearest pixel along the others. A pixel whose conversions
// fail, or that falls outside the source, is 0. The result is an in-memory image with a
// Float raster and the source's metadata. A target that cannot give a single pixel (its
// axis count differs from outshape's, a conversion either system refuses for every pixel,
// world axes that mean different things in the two systems, directions in different
// frames) is refused before anything is computed: never a silently empty image.
Result<image::Image, image::ImageError> regrid(const image::Image& source, std::span<const std::uint64_t> axes,
                                               const coordsys::CoordinateSystem& coords,
                                               std::span<const std::uint64_t> outshape);

}  // namespace regrid

}  // namespace tavorine::images
