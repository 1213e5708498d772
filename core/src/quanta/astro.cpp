#include "quanta/astro.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>
#include <zstd.h>

#include "values/byte_order.hpp"

namespace tavorine::embedded {
extern const unsigned char embedded_eop[];
extern const std::size_t embedded_eop_size;
}  // namespace tavorine::embedded

namespace tavorine::astro {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDas2r = 4.84813681109536e-6;  // radians per arcsecond
constexpr double kMjdZero = 2400000.5;          // Julian Date of MJD 0
constexpr double kJ2000Mjd = 51544.5;
constexpr double kDaysPerCentury = 36525.0;

// Earth orientation used outside the table's range.
constexpr double kBeforeUt1Utc = 0.807841;
constexpr double kAfterUt1Utc = -0.147817;
constexpr double kFixedXpArcsec = 0.035;
constexpr double kFixedYpArcsec = 0.29;

// Layout of the unpacked Earth-orientation table (written by tools/make_eop_table.py):
//   offset 0  8 bytes  magic "TVEOP001"
//   offset 8  u32 LE   row count n
//   offset 12 n rows of four LEB128 varints: the MJD step in days (>= 1; the first row's
//             step is from MJD 0), then zigzag-coded changes of polar motion x and y
//             (microarcseconds) and of UT1-UTC (units of 100 ns) from the previous row.
constexpr char kEopMagic[8] = {'T', 'V', 'E', 'O', 'P', '0', '0', '1'};
constexpr std::size_t kEopHeaderSize = 12;
constexpr std::size_t kMinRowBytes = 4;               // four one-byte varints
constexpr std::size_t kMaxEopBytes = 16u << 20;       // far above any real table
constexpr double kPolarMotionUnitsPerArcsec = 1e6;
constexpr double kUt1UnitsPerSecond = 1e7;

// Texts of AstroError.
constexpr auto kTimeScaleText = "time scale conversion failed (status {})";
constexpr auto kTableUnavailableText = "Earth-orientation table unavailable: {}";
constexpr auto kNonFiniteText = "non-finite {}";

// Reads LEB128 varints from the unpacked table, never past its end.
class VarintCursor {
 public:
  explicit VarintCursor(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  bool next(std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) return false;
      const std::uint64_t byte = bytes_[pos_++];
      const std::uint64_t group = byte & 0x7F;
      // The tenth byte may hold only the top bit of a 64-bit value.
      if (shift == 63 && group > 1) return false;
      value |= group << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool next_signed(std::int64_t& value) {
    std::uint64_t raw = 0;
    if (!next(raw)) return false;
    value = static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
    return true;
  }

  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t position() const { return pos_; }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t pos_ = 0;
};

std::atomic<bool> g_table_built{false};

const Result<std::vector<EarthOrientationEntry>, AstroError>& table_slot() {
  // Built by the first caller; a concurrent first caller waits for it (magic static).
  static const Result<std::vector<EarthOrientationEntry>, AstroError> table = [] {
    auto decoded = decode_earth_orientation(
        {embedded::embedded_eop, embedded::embedded_eop_size});
    g_table_built.store(true, std::memory_order_release);
    return decoded;
  }();
  return table;
}

// TAI - UTC in seconds at the start of the UTC day of an MJD; 0 where SOFA has no value.
double delta_at(double mjd) {
  int year = 0, month = 0, day = 0;
  double fraction = 0.0, seconds = 0.0;
  if (eraJd2cal(kMjdZero, std::floor(mjd), &year, &month, &day, &fraction) != 0) return 0.0;
  return eraDat(year, month, day, 0.0, &seconds) < 0 ? 0.0 : seconds;
}

bool all_finite(std::initializer_list<double> values) {
  return std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
}

Status<AstroError> check_inputs(const Site& site, double utc_mjd) {
  if (!std::isfinite(utc_mjd)) return fail(AstroError::non_finite("epoch"));
  if (!all_finite({site.elong, site.phi, site.height}))
    return fail(AstroError::non_finite("observer position"));
  return {};
}

}  // namespace

AstroError AstroError::time_scale(std::int32_t status) { return AstroError(TimeScale{status}); }
AstroError AstroError::table_unavailable(std::string why) {
  return AstroError(TableUnavailable{std::move(why)});
}
AstroError AstroError::non_finite(std::string what) { return AstroError(NonFinite{std::move(what)}); }

std::int32_t AstroError::status() const {
  const auto* ts = std::get_if<TimeScale>(&v_);
  return ts ? ts->status : 0;
}

std::string AstroError::message() const {
  struct Visitor {
    std::string operator()(const TimeScale& e) const {
      return fmt::format(fmt::runtime(kTimeScaleText), e.status);
    }
    std::string operator()(const TableUnavailable& e) const {
      return fmt::format(fmt::runtime(kTableUnavailableText), e.why);
    }
    std::string operator()(const NonFinite& e) const {
      return fmt::format(fmt::runtime(kNonFiniteText), e.what);
    }
  };
  return std::visit(Visitor{}, v_);
}

Result<std::vector<EarthOrientationEntry>, AstroError> decode_earth_orientation(
    std::span<const unsigned char> compressed) {
  const auto bad = [](std::string why) { return fail(AstroError::table_unavailable(std::move(why))); };

  const unsigned long long content_size =
      ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (content_size == ZSTD_CONTENTSIZE_ERROR) return bad("not a zstd frame");
  if (content_size == ZSTD_CONTENTSIZE_UNKNOWN) return bad("unpacked size not recorded");
  if (content_size > kMaxEopBytes || content_size < kEopHeaderSize)
    return bad(fmt::format("implausible unpacked size {}", content_size));

  std::vector<unsigned char> bytes(static_cast<std::size_t>(content_size));
  const std::size_t got =
      ZSTD_decompress(bytes.data(), bytes.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(got)) return bad(ZSTD_getErrorName(got));
  if (got != bytes.size())
    return bad(fmt::format("unpacked {} bytes, expected {}", got, bytes.size()));

  if (std::memcmp(bytes.data(), kEopMagic, sizeof kEopMagic) != 0) return bad("bad magic");
  const auto rows = byte_order::load_little<std::uint32_t>(bytes.data() + 8);
  const std::span<const unsigned char> body(bytes.data() + kEopHeaderSize,
                                            bytes.size() - kEopHeaderSize);
  if (rows == 0) return bad("no rows");
  if (rows > body.size() / kMinRowBytes)
    return bad(fmt::format("{} rows cannot fit in {} bytes", rows, body.size()));

  std::vector<EarthOrientationEntry> table;
  table.reserve(rows);
  VarintCursor cursor(body);
  std::int64_t mjd = 0, x = 0, y = 0, ut1 = 0;
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::uint64_t step = 0;
    std::int64_t dx = 0, dy = 0, dut1 = 0;
    if (!cursor.next(step) || !cursor.next_signed(dx) || !cursor.next_signed(dy) ||
        !cursor.next_signed(dut1))
      return bad(fmt::format("row {} is truncated or malformed", row));
    // Strictly increasing MJDs: the lookup's binary search and interpolation rely on it.
    if (step == 0) return bad(fmt::format("row {}: MJD does not increase", row));
    if (step > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(mjd, static_cast<std::int64_t>(step), &mjd) ||
        __builtin_add_overflow(x, dx, &x) || __builtin_add_overflow(y, dy, &y) ||
        __builtin_add_overflow(ut1, dut1, &ut1))
      return bad(fmt::format("row {}: value out of range", row));
    table.push_back({static_cast<double>(mjd), static_cast<double>(x) / kPolarMotionUnitsPerArcsec,
                     static_cast<double>(y) / kPolarMotionUnitsPerArcsec,
                     static_cast<double>(ut1) / kUt1UnitsPerSecond});
  }
  if (!cursor.at_end())
    return bad(fmt::format("{} bytes after the last row", body.size() - cursor.position()));
  return table;
}

Result<std::span<const EarthOrientationEntry>, AstroError> earth_orientation_table() {
  const auto& slot = table_slot();
  if (!slot) return fail(slot.error());
  return std::span<const EarthOrientationEntry>(*slot);
}

bool earth_orientation_table_built() { return g_table_built.load(std::memory_order_acquire); }

Result<EarthOrientation, AstroError> earth_orientation_at(double mjd) {
  if (!std::isfinite(mjd)) return fail(AstroError::non_finite("epoch"));
  if (mjd < kEopFirstMjd)
    return EarthOrientation{kBeforeUt1Utc, kFixedXpArcsec * kDas2r, kFixedYpArcsec * kDas2r};
  if (mjd > kEopLastMjd)
    return EarthOrientation{kAfterUt1Utc, kFixedXpArcsec * kDas2r, kFixedYpArcsec * kDas2r};

  const auto table = TV_TRY(earth_orientation_table());
  // k = number of rows at or before mjd.
  const std::size_t k = static_cast<std::size_t>(
      std::ranges::upper_bound(table, mjd, {}, &EarthOrientationEntry::mjd) - table.begin());
  const auto at_row = [](const EarthOrientationEntry& row) {
    return EarthOrientation{row.ut1_utc, row.x * kDas2r, row.y * kDas2r};
  };
  if (k == 0) return at_row(table.front());
  if (k == table.size()) return at_row(table.back());

  const auto& lo = table[k - 1];
  const auto& hi = table[k];
  const double f = std::clamp((mjd - lo.mjd) / (hi.mjd - lo.mjd), 0.0, 1.0);
  const auto lerp = [f](double a, double b) { return a + f * (b - a); };
  // UT1 - UTC jumps by a second at a leap second between the rows, while UT1 itself runs on
  // smoothly: the jump is taken out of the later row, since UTC keeps the earlier row's
  // offset until the row's own date.
  const double leap = delta_at(hi.mjd) - delta_at(lo.mjd);
  return EarthOrientation{lerp(lo.ut1_utc, hi.ut1_utc - leap), lerp(lo.x * kDas2r, hi.x * kDas2r),
                          lerp(lo.y * kDas2r, hi.y * kDas2r)};
}

PositionVelocity earth_heliocentric_pv(double utc_mjd) {
  constexpr double kDeg = 0.017453292519943295;
  constexpr double kGm = 0.0002959122082855911;  // au^3/day^2, Gaussian constant squared
  constexpr double kSinObliquity = 0.39777715593013446;
  constexpr double kCosObliquity = 0.9174820620699532;
  constexpr double kTwoPi = 2.0 * kPi;

  const double t = (utc_mjd - kJ2000Mjd) / kDaysPerCentury;
  const double perihelion_deg = 102.93768193 + 0.32327364 * t;
  const double mean_longitude_deg = 100.46457166 + 35999.37244981 * t;
  double mean_anomaly_deg = std::fmod(mean_longitude_deg - perihelion_deg, 360.0);
  if (mean_anomaly_deg < 0.0) mean_anomaly_deg += 360.0;
  const double m = mean_anomaly_deg * kDeg;
  const double e = 0.01671123 - 0.00004392 * t;
  const double a = 1.00000261 + 0.00000562 * t;
  const double incl = -0.01294668 * t * kDeg;

  double ecc_anomaly = m;
  for (int step = 0; step < 4; ++step) {
    ecc_anomaly -= (ecc_anomaly - e * std::sin(ecc_anomaly) - m) / (1.0 - e * std::cos(ecc_anomaly));
    ecc_anomaly = std::fmod(ecc_anomaly, kTwoPi);
    if (ecc_anomaly < 0.0) ecc_anomaly += kTwoPi;
  }

  const double n = std::sqrt(kGm / (a * a * a));
  const double sin_e = std::sin(ecc_anomaly), cos_e = std::cos(ecc_anomaly);
  const double root = std::sqrt(1.0 - e * e);
  const double denom = 1.0 - e * cos_e;
  const double orbit_p[2] = {a * (cos_e - e), a * root * sin_e};
  const double orbit_v[2] = {-a * n * sin_e / denom, a * n * root * cos_e / denom};

  const double omega = perihelion_deg * kDeg;
  const double cw = std::cos(omega), sw = std::sin(omega);
  const double ci = std::cos(incl), si = std::sin(incl);
  // Orbital plane -> ecliptic (argument of perihelion, then inclination; node at 0) ->
  // equator with the fixed obliquity.
  const auto to_equator = [&](const double in[2], double out[3]) {
    const double x1 = cw * in[0] - sw * in[1];
    const double y1 = sw * in[0] + cw * in[1];
    const double y2 = ci * y1, z2 = si * y1;
    out[0] = x1;
    out[1] = kCosObliquity * y2 - kSinObliquity * z2;
    out[2] = kSinObliquity * y2 + kCosObliquity * z2;
  };
  PositionVelocity pv{};
  to_equator(orbit_p, pv.p);
  to_equator(orbit_v, pv.v);
  return pv;
}

Result<eraASTROM, AstroError> apco_astrom(const Site& site, double utc_mjd) {
  TV_CHECK(check_inputs(site, utc_mjd));
  const EarthOrientation eo = TV_TRY(earth_orientation_at(utc_mjd));

  const double day = std::floor(utc_mjd);
  const double utc1 = day + kMjdZero, utc2 = utc_mjd - day;
  double tai1 = 0, tai2 = 0, ut11 = 0, ut12 = 0, tt1 = 0, tt2 = 0;
  // Positive statuses are warnings (dubious year); only negative ones stop us.
  if (const int status = eraUtctai(utc1, utc2, &tai1, &tai2); status < 0)
    return fail(AstroError::time_scale(status));
  if (const int status = eraUtcut1(utc1, utc2, eo.ut1_utc, &ut11, &ut12); status < 0)
    return fail(AstroError::time_scale(status));
  eraTaitt(tai1, tai2, &tt1, &tt2);

  double bpn[3][3];
  eraPnm06a(tt1, tt2, bpn);
  double cip_x = 0, cip_y = 0;
  eraBpn2xy(bpn, &cip_x, &cip_y);
  const double s = eraS06(tt1, tt2, cip_x, cip_y);
  const double theta = eraEra00(ut11, ut12);
  const double sp = eraSp00(tt1, tt2);

  // The Sun is taken to sit at the barycentre: heliocentric and barycentric agree.
  const PositionVelocity earth = earth_heliocentric_pv(utc_mjd);
  double ebpv[2][3];
  std::memcpy(ebpv[0], earth.p, sizeof earth.p);
  std::memcpy(ebpv[1], earth.v, sizeof earth.v);
  double ehp[3];
  std::memcpy(ehp, earth.p, sizeof earth.p);

  eraASTROM astrom{};
  eraApco(tt1, tt2, ebpv, ehp, cip_x, cip_y, s, theta, site.elong, site.phi, site.height,
          eo.xp, eo.yp, sp, /*refa=*/0.0, /*refb=*/0.0, &astrom);
  return astrom;
}

namespace {

// A date as SOFA takes it: the Julian Date of the day's start plus the fraction of the day.
struct TwoPartDate {
  double whole = 0.0;
  double fraction = 0.0;

  static TwoPartDate of_mjd(double mjd) {
    const double day = std::floor(mjd);
    return {day + kMjdZero, mjd - day};
  }
  double mjd() const { return (whole - kMjdZero) + fraction; }
  // The MJD of a normalized date, never rounded up into the next day: the day SOFA takes
  // the leap seconds of is the day UT1 - UTC must be looked up for. Just before midnight
  // (the last microsecond of a leap second) the sum would round to the next day's MJD.
  double mjd_within_day() const {
    const double day = whole - kMjdZero;
    return std::min(day + fraction, std::nextafter(day + 1.0, day));
  }
  // The fraction in [0, 1): SOFA takes the calendar day of a UTC date from its parts, so
  // an instant a rounding error before midnight, given as the next day with a fraction
  // of -1e-17, would be read with the previous day's leap seconds.
  TwoPartDate normalized() const {
    TwoPartDate out = *this;
    const double days = std::floor(out.fraction);
    out.whole += days;
    out.fraction -= days;
    if (out.fraction >= 1.0) {
      out.whole += 1.0;
      out.fraction -= 1.0;
    }
    return out;
  }
};

Status<AstroError> checked(int status) {
  // Positive statuses are warnings (dubious year); only negative ones stop us.
  if (status < 0) return fail(AstroError::time_scale(status));
  return {};
}

Result<TwoPartDate, AstroError> utc_to_ut1(const TwoPartDate& given) {
  const TwoPartDate utc = given.normalized();
  const EarthOrientation eo = TV_TRY(earth_orientation_at(utc.mjd_within_day()));
  TwoPartDate ut1;
  TV_CHECK(checked(eraUtcut1(utc.whole, utc.fraction, eo.ut1_utc, &ut1.whole, &ut1.fraction)));
  return ut1;
}

// UT1 - UTC is tabulated by UTC date: a first guess taken at the UT1 date is refined once at
// the UTC date it gives, which is within a second of the right one.
Result<TwoPartDate, AstroError> ut1_to_utc(const TwoPartDate& ut1) {
  TwoPartDate utc = ut1.normalized();
  for (int pass = 0; pass < 2; ++pass) {
    const EarthOrientation eo = TV_TRY(earth_orientation_at(utc.mjd_within_day()));
    TV_CHECK(checked(eraUt1utc(ut1.whole, ut1.fraction, eo.ut1_utc, &utc.whole, &utc.fraction)));
    utc = utc.normalized();
  }
  return utc;
}

// TDB - TT in days at a TT (or TDB) date, for the geocentre.
double tdb_minus_tt(const TwoPartDate& date) {
  return eraDtdb(date.whole, date.fraction, 0.0, 0.0, 0.0, 0.0) / 86400.0;
}

Result<TwoPartDate, AstroError> to_tai(const TwoPartDate& date, TimeScale from) {
  TwoPartDate tai;
  switch (from) {
    case TimeScale::Tai: return date;
    case TimeScale::Tt: eraTttai(date.whole, date.fraction, &tai.whole, &tai.fraction); return tai;
    case TimeScale::Ut1: return to_tai(TV_TRY(ut1_to_utc(date)), TimeScale::Utc);
    case TimeScale::Utc:
      TV_CHECK(checked(eraUtctai(date.whole, date.fraction, &tai.whole, &tai.fraction)));
      return tai;
    case TimeScale::Tdb: return to_tai({date.whole, date.fraction - tdb_minus_tt(date)}, TimeScale::Tt);
    case TimeScale::Tcg: {
      TwoPartDate tt;
      TV_CHECK(checked(eraTcgtt(date.whole, date.fraction, &tt.whole, &tt.fraction)));
      return to_tai(tt, TimeScale::Tt);
    }
  }
  return date;
}

Result<TwoPartDate, AstroError> from_tai(const TwoPartDate& tai, TimeScale to) {
  TwoPartDate out;
  switch (to) {
    case TimeScale::Tai: return tai;
    case TimeScale::Tt: eraTaitt(tai.whole, tai.fraction, &out.whole, &out.fraction); return out;
    case TimeScale::Ut1: return utc_to_ut1(TV_TRY(from_tai(tai, TimeScale::Utc)));
    case TimeScale::Utc:
      TV_CHECK(checked(eraTaiutc(tai.whole, tai.fraction, &out.whole, &out.fraction)));
      return out;
    case TimeScale::Tdb: {
      const TwoPartDate tt = TV_TRY(from_tai(tai, TimeScale::Tt));
      return TwoPartDate{tt.whole, tt.fraction + tdb_minus_tt(tt)};
    }
    case TimeScale::Tcg: {
      const TwoPartDate tt = TV_TRY(from_tai(tai, TimeScale::Tt));
      TV_CHECK(checked(eraTttcg(tt.whole, tt.fraction, &out.whole, &out.fraction)));
      return out;
    }
  }
  return tai;
}

}  // namespace

Result<double, AstroError> convert_time_scale(double mjd, TimeScale from, TimeScale to) {
  if (!std::isfinite(mjd)) return fail(AstroError::non_finite("epoch"));
  if (from == to) return mjd;
  const TwoPartDate tai = TV_TRY(to_tai(TwoPartDate::of_mjd(mjd), from));
  return TV_TRY(from_tai(tai, to)).mjd();
}

Result<SiderealAt, AstroError> sidereal_time(double mjd, TimeScale from, SiderealTime kind) {
  if (!std::isfinite(mjd)) return fail(AstroError::non_finite("epoch"));
  const TwoPartDate tai = TV_TRY(to_tai(TwoPartDate::of_mjd(mjd), from));
  const TwoPartDate ut1 = TV_TRY(from_tai(tai, TimeScale::Ut1));
  const TwoPartDate tt = TV_TRY(from_tai(tai, TimeScale::Tt));
  double angle = 0.0;
  switch (kind) {
    case SiderealTime::Gmst: angle = eraGmst06(ut1.whole, ut1.fraction, tt.whole, tt.fraction); break;
    case SiderealTime::Gmst1: angle = eraGmst82(ut1.whole, ut1.fraction); break;
    case SiderealTime::Gast: angle = eraGst06a(ut1.whole, ut1.fraction, tt.whole, tt.fraction); break;
  }
  return SiderealAt{eraAnp(angle), ut1.mjd()};
}

Result<Horizontal, AstroError> j2000_to_azel(const eraASTROM& parameters, double ra, double dec) {
  if (!all_finite({ra, dec})) return fail(AstroError::non_finite("direction"));
  // ERFA takes the parameters by pointer to non-const, though it only reads them.
  eraASTROM astrom = parameters;
  double ri = 0, di = 0;
  eraAtciq(ra, dec, 0.0, 0.0, 0.0, 0.0, &astrom, &ri, &di);
  double az = 0, zd = 0, ha = 0, obs_dec = 0, obs_ra = 0;
  eraAtioq(ri, di, &astrom, &az, &zd, &ha, &obs_dec, &obs_ra);
  // Azimuth into (-pi, pi], so a source just west of north is slightly negative.
  az = eraAnp(az);
  if (az > kPi) az -= 2.0 * kPi;
  return Horizontal{az, kPi / 2.0 - zd};
}

Result<Equatorial, AstroError> azel_to_j2000(const eraASTROM& parameters, double az, double el) {
  if (!all_finite({az, el})) return fail(AstroError::non_finite("direction"));
  eraASTROM astrom = parameters;
  double ri = 0, di = 0;
  eraAtoiq("A", eraAnp(az), kPi / 2.0 - el, &astrom, &ri, &di);
  double ra = 0, dec = 0;
  eraAticq(ri, di, &astrom, &ra, &dec);
  return Equatorial{ra, dec};
}

// A bad direction is reported before the parameters are computed.
Result<Horizontal, AstroError> j2000_to_azel(const Site& site, double utc_mjd, double ra,
                                             double dec) {
  if (!all_finite({ra, dec})) return fail(AstroError::non_finite("direction"));
  return j2000_to_azel(TV_TRY(apco_astrom(site, utc_mjd)), ra, dec);
}

Result<Equatorial, AstroError> azel_to_j2000(const Site& site, double utc_mjd, double az,
                                             double el) {
  if (!all_finite({az, el})) return fail(AstroError::non_finite("direction"));
  return azel_to_j2000(TV_TRY(apco_astrom(site, utc_mjd)), az, el);
}

}  // namespace tavorine::astro
