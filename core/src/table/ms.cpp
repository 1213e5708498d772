/*
 * Builds the table descriptions of a MeasurementSet and writes an empty one to disk. Constant
 * column lists are rendered once into JSON texts, one per table and variant (full, or required
 * columns only), and schema_desc parses the matching text into a new TableDesc at each call.
 * main_table_desc lays the caller's extra columns and data manager settings over the required main
 * table. default_ms collects all descriptions first, then writes the main table and its subtables,
 * in most cases under a staging directory that is moved into place at the end. Failures travel as
 * MsError, which holds a kind plus the payload belonging to that kind.
 */
#include "table/ms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <array>
#include <utility>

#include "table/paths.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "text.hpp"
#include "values/json.hpp"

namespace tavorine::ms {

using types::RecordValue;

// ---- errors -----------------------------------------------------------------------

MsError MsError::unknown_subtable(std::string text) {
  // The factories and the constructors below set the kind and its payload together. message()
  // picks the payload by kind and dereferences it unchecked, so a new kind needs both a way to
  // fill its payload and a case in message().
  MsError e(Kind::UnknownSubtable);
  e.text = std::move(text);
  return e;
}

MsError MsError::missing_schema(std::string table) {
  MsError e(Kind::MissingSchema);
  e.text = std::move(table);
  return e;
}

MsError MsError::write_table(table::WriteTableError inner) {
  MsError e(Kind::WriteTable);
  // Keeps the whole inner error rather than its text, so message() can ask it for its own wording
  // later.
  e.write_error = std::move(inner);
  return e;
}

MsError MsError::storage_error(std::string text) {
  MsError e(Kind::StorageError);
  e.text = std::move(text);
  return e;
}

// These wrap the errors of lower layers, so a failed description, record or dminfo step can be
// passed on as an MsError without losing its detail.
MsError::MsError(tabledesc::TableDescError e) : kind_(Kind::BadDesc) { desc_error = std::move(e); }
MsError::MsError(record::RecordError e) : kind_(Kind::BadRecord) { record_error = std::move(e); }
MsError::MsError(tabledesc::DmInfoError e) : kind_(Kind::BadDmInfo) { dminfo_error = std::move(e); }

std::string MsError::message() const {
  switch (kind_) {
    case Kind::UnknownSubtable: return fmt::format("unknown MS subtable: {}", text);
    case Kind::MissingSchema: return fmt::format("descriptor for {} could not be read from the built-in schema", text);
    case Kind::WriteTable: return write_error->message();
    case Kind::BadDesc: return desc_error->message();
    case Kind::StorageError: return fmt::format("storage error: {}", text);
    case Kind::BadRecord: return record_error->message();
    case Kind::BadDmInfo: return dminfo_error->message();
  }
  // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
  return text;
}

// ---- the schema -------------------------------------------------------------------

namespace {

// The cell types the built-in columns use. value_type_name turns each into the "valueType" string
// of the description, so a new member needs a case there.
enum class Elem { Bool, Int, Float, Double, Complex, String, Record };

// The measure a column holds, written as its "MEASINFO" keyword.
enum class Measure { None, Position, Uvw, Direction, Epoch, FrequencyLsrk, RadialVelocity, Doppler, FrequencyVarRef };

// Kept apart from kAnyDims because -1 is itself written out as an "ndim" value, while this one
// suppresses "ndim" altogether in append_column.
inline constexpr int kScalar = -2;   // no "ndim": a scalar column
// Written unchanged as "ndim":-1, so the number is part of the JSON and not just an internal
// marker.
inline constexpr int kAnyDims = -1;  // an array column of any dimensionality

// One column of a built-in description. A fixed length makes a vector column with that
// one extent, stored directly (option 5).
struct ColumnSpec {
  // The views point at string literals in the lists below, which live as long as the program, so a
  // spec can be copied freely.
  std::string_view name;
  Elem type;
  int dims;
  // Zero means that cells have no fixed shape. A positive value adds "shape" and switches "option"
  // from 0 to 5 in append_column.
  int fixed_length;
  std::string_view units;  // "QuantumUnits", blank separated, one per vector element
  Measure measure;
  std::string_view comment;
};

// The three helpers below keep dims and fixed_length consistent with each other. A scalar gets
// kScalar and length 0, so append_column writes neither "ndim" nor "shape" for it.
constexpr ColumnSpec scalar(std::string_view name, Elem type, std::string_view comment, std::string_view units = {},
                            Measure measure = Measure::None) {
  return {name, type, kScalar, 0, units, measure, comment};
}
// Fixes the number of dimensions but not the extents. FLAG with dims 2, for example, yields
// "ndim":2 without a "shape", so its cells may differ in shape from row to row.
constexpr ColumnSpec array(std::string_view name, Elem type, int dims, std::string_view comment,
                           std::string_view units = {}, Measure measure = Measure::None) {
  return {name, type, dims, 0, units, measure, comment};
}
// A vector has one dimension and a known extent. UVW with length 3 becomes "ndim":1 and
// "shape":[3] with option 5.
constexpr ColumnSpec vector(std::string_view name, Elem type, int length, std::string_view comment,
                            std::string_view units = {}, Measure measure = Measure::None) {
  return {name, type, 1, length, units, measure, comment};
}

// Short aliases that keep each column on one line in the lists. Elem::Record has none and is
// spelled out at its single use, SOURCE_MODEL.
constexpr Elem B = Elem::Bool, I = Elem::Int, F = Elem::Float, D = Elem::Double, C = Elem::Complex,
               S = Elem::String;
constexpr Measure kPos = Measure::Position, kDir = Measure::Direction, kEpoch = Measure::Epoch;

// Each list holds the required columns first, then those only the full variant has.
struct TableSpec {
  std::string_view name;
  std::span<const ColumnSpec> columns;
  // Length of the leading part of columns that forms the required variant. It is counted by hand
  // where a list also has full-only columns, so adding or removing a required column means
  // changing it too. It must not exceed columns.size(), because description_text indexes up to it
  // without a check.
  std::size_t required;
};

// The first 21 entries, UVW to TIME_CENTROID, are required; the 18 after them exist only in the
// full variant. The visibility columns such as DATA are in that second group, so a new
// MeasurementSet has them only if the caller describes them in the extra columns.
constexpr ColumnSpec kMain[] = {
    vector("UVW", D, 3, "Baseline coordinates u, v and w", "m m m", Measure::Uvw),
    array("FLAG", B, 2, "Flag of each correlation and channel"),
    array("FLAG_CATEGORY", B, 3, "Flags by category, correlation and channel"),
    array("WEIGHT", F, 1, "Weight of each correlation"),
    array("SIGMA", F, 1, "Estimated noise of each correlation"),
    scalar("ANTENNA1", I, "First antenna of the baseline"),
    scalar("ANTENNA2", I, "Second antenna of the baseline"),
    scalar("ARRAY_ID", I, "Subarray number"),
    scalar("DATA_DESC_ID", I, "Row in the DATA_DESCRIPTION table"),
    scalar("EXPOSURE", D, "Effective integration time", "s"),
    scalar("FEED1", I, "Feed of the first antenna"),
    scalar("FEED2", I, "Feed of the second antenna"),
    scalar("FIELD_ID", I, "Row in the FIELD table"),
    scalar("FLAG_ROW", B, "Flag of the whole row"),
    scalar("INTERVAL", D, "Length of the sampling interval", "s"),
    scalar("OBSERVATION_ID", I, "Row in the OBSERVATION table"),
    scalar("PROCESSOR_ID", I, "Row in the PROCESSOR table"),
    scalar("SCAN_NUMBER", I, "Scan number"),
    scalar("STATE_ID", I, "Row in the STATE table"),
    scalar("TIME", D, "Midpoint of the sampling interval", "s", kEpoch),
    scalar("TIME_CENTROID", D, "Centroid of the sampling interval", "s", kEpoch),
    // full only
    scalar("ANTENNA3", I, "Third antenna of a triple product"),
    scalar("BASELINE_REF", B, "Reference antenna of a baseline-based quantity"),
    array("CORRECTED_DATA", C, kAnyDims, "Calibrated visibilities"),
    array("DATA", C, kAnyDims, "Visibilities as observed"),
    scalar("FEED3", I, "Feed of the third antenna"),
    array("FLOAT_DATA", F, kAnyDims, "Real-valued data, as of single-dish observations"),
    array("IMAGING_WEIGHT", F, kAnyDims, "Weight of each channel for imaging"),
    array("LAG_DATA", C, kAnyDims, "Correlation functions by lag"),
    array("MODEL_DATA", C, kAnyDims, "Model visibilities"),
    scalar("PHASE_ID", I, "Switching phase"),
    scalar("PULSAR_BIN", I, "Pulsar phase bin"),
    scalar("PULSAR_GATE_ID", I, "Pulsar gate"),
    array("SIGMA_SPECTRUM", F, kAnyDims, "Estimated noise of each correlation and channel"),
    scalar("TIME_EXTRA_PREC", D, "Extra precision of TIME", "s"),
    array("UVW2", D, kAnyDims, "Baseline coordinates of the second antenna pair", "m m m", Measure::Uvw),
    array("VIDEO_POINT", C, kAnyDims, "Zero-lag value of each correlation"),
    array("WEIGHT_SPECTRUM", F, kAnyDims, "Weight of each correlation and channel"),
    array("CORRECTED_WEIGHT_SPECTRUM", F, kAnyDims, "Weight of each channel of the calibrated data"),
};

// Eight required columns out of eleven. OFFSET and POSITION share the position measure, so both
// are written with the ITRF reference.
constexpr ColumnSpec kAntenna[] = {
    vector("OFFSET", D, 3, "Offset of the feed reference point from the antenna position", "m m m", kPos),
    vector("POSITION", D, 3, "Antenna position, Earth-fixed", "m m m", kPos),
    scalar("TYPE", S, "Antenna type: ground-based or space-based"),
    scalar("DISH_DIAMETER", D, "Physical diameter of the dish", "m"),
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("MOUNT", S, "Mount type: alt-az, equatorial, ..."),
    scalar("NAME", S, "Antenna name"),
    scalar("STATION", S, "Station the antenna stands on"),
    // full only
    array("MEAN_ORBIT", D, kAnyDims, "Mean orbital elements of a space antenna"),
    scalar("ORBIT_ID", I, "Row in the ORBIT table"),
    scalar("PHASED_ARRAY_ID", I, "Row in the PHASED_ARRAY table"),
};

// Three required columns out of four. The *_ID columns hold row numbers of other subtables, which
// is how a main row's DATA_DESC_ID leads to both its spectral window and its polarization setup.
constexpr ColumnSpec kDataDescription[] = {
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("POLARIZATION_ID", I, "Row in the POLARIZATION table"),
    scalar("SPECTRAL_WINDOW_ID", I, "Row in the SPECTRAL_WINDOW table"),
    // full only
    scalar("LAG_ID", I, "Row in the LAG table"),
};

// Without full-only columns the two variants of this table are identical, which is why kTables
// takes its required count from std::size.
constexpr ColumnSpec kDoppler[] = {
    scalar("DOPPLER_ID", I, "Doppler tracking number"),
    scalar("SOURCE_ID", I, "Row in the SOURCE table"),
    scalar("TRANSITION_ID", I, "Line transition of the source"),
    scalar("VELDEF", D, "Velocity definition of the Doppler shift", "m/s", Measure::Doppler),
};

// Twelve required columns out of fourteen. The per-receptor columns are variable arrays because
// their extent follows NUM_RECEPTORS, whereas POSITION is a fixed vector of three.
constexpr ColumnSpec kFeed[] = {
    vector("POSITION", D, 3, "Position of the feed relative to the antenna reference point", "m m m", kPos),
    array("BEAM_OFFSET", D, 2, "Beam offset of each receptor", "rad rad", kDir),
    array("POLARIZATION_TYPE", S, 1, "Polarization type of each receptor"),
    array("POL_RESPONSE", C, 2, "Polarization response matrix of the receptors"),
    array("RECEPTOR_ANGLE", D, 1, "Position angle of each receptor", "rad"),
    scalar("ANTENNA_ID", I, "Row in the ANTENNA table"),
    scalar("BEAM_ID", I, "Row in the BEAM table"),
    scalar("FEED_ID", I, "Feed number"),
    scalar("INTERVAL", D, "Length of the interval in which the row is valid", "s"),
    scalar("NUM_RECEPTORS", I, "Number of receptors of the feed"),
    scalar("SPECTRAL_WINDOW_ID", I, "Row in the SPECTRAL_WINDOW table"),
    scalar("TIME", D, "Midpoint of the interval in which the row is valid", "s", kEpoch),
    // full only
    scalar("FOCUS_LENGTH", D, "Focus length", "m"),
    scalar("PHASED_FEED_ID", I, "Row in the PHASED_FEED table"),
};

// The direction columns are two-dimensional because a cell holds two coordinates for each
// polynomial coefficient. With NUM_POLY 0 that is 2 values, with NUM_POLY 1 it is 4, so the shape
// cannot be fixed in the description.
constexpr ColumnSpec kField[] = {
    array("DELAY_DIR", D, 2, "Direction of the delay center", "rad rad", kDir),
    array("PHASE_DIR", D, 2, "Direction of the phase center", "rad rad", kDir),
    array("REFERENCE_DIR", D, 2, "Reference direction, as for pointing", "rad rad", kDir),
    scalar("CODE", S, "Special characteristics of the field"),
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("NAME", S, "Field name"),
    scalar("NUM_POLY", I, "Order of the direction polynomials"),
    scalar("SOURCE_ID", I, "Row in the SOURCE table"),
    scalar("TIME", D, "Time origin of the direction polynomials", "s", kEpoch),
    // full only
    scalar("EPHEMERIS_ID", I, "Row in the ephemeris tables"),
};

constexpr ColumnSpec kFlagCmd[] = {
    scalar("APPLIED", B, "Whether the flag has been applied"),
    scalar("COMMAND", S, "Flagging command"),
    scalar("INTERVAL", D, "Length of the interval the command covers", "s"),
    scalar("LEVEL", I, "Flag level"),
    scalar("REASON", S, "Reason for the flagging"),
    scalar("SEVERITY", I, "Severity code"),
    scalar("TIME", D, "Midpoint of the interval the command covers", "s", kEpoch),
    scalar("TYPE", S, "Kind of command: FLAG or UNFLAG"),
};

constexpr ColumnSpec kFreqOffset[] = {
    scalar("ANTENNA1", I, "First antenna"),
    scalar("ANTENNA2", I, "Second antenna"),
    scalar("FEED_ID", I, "Feed number"),
    scalar("INTERVAL", D, "Length of the interval in which the row is valid", "s"),
    scalar("OFFSET", D, "Frequency offset", "Hz"),
    scalar("SPECTRAL_WINDOW_ID", I, "Row in the SPECTRAL_WINDOW table"),
    scalar("TIME", D, "Midpoint of the interval in which the row is valid", "s", kEpoch),
};

constexpr ColumnSpec kHistory[] = {
    array("APP_PARAMS", S, 1, "Parameters of the application"),
    array("CLI_COMMAND", S, 1, "Command line of the application"),
    scalar("APPLICATION", S, "Name of the application"),
    scalar("MESSAGE", S, "Log message"),
    scalar("OBJECT_ID", I, "Number of the object that wrote the message"),
    scalar("OBSERVATION_ID", I, "Row in the OBSERVATION table"),
    scalar("ORIGIN", S, "Where in the code the message came from"),
    scalar("PRIORITY", S, "Priority of the message"),
    scalar("TIME", D, "When the message was written", "s", kEpoch),
};

// TIME_RANGE holds two times in one cell, start then end, and is the only column here with a fixed
// shape. LOG and SCHEDULE are string arrays of free length.
constexpr ColumnSpec kObservation[] = {
    vector("TIME_RANGE", D, 2, "Start and end of the observation", "s", kEpoch),
    array("LOG", S, 1, "Observing log"),
    array("SCHEDULE", S, 1, "Observing schedule"),
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("OBSERVER", S, "Name of the observer"),
    scalar("PROJECT", S, "Project code"),
    scalar("RELEASE_DATE", D, "Date from which the data are public", "s", kEpoch),
    scalar("SCHEDULE_TYPE", S, "Kind of schedule"),
    scalar("TELESCOPE_NAME", S, "Name of the telescope"),
};

// TARGET lies among the nine required columns although its dimensionality is open, so kAnyDims
// does not by itself mark a column as full-only; only the position in the list does.
constexpr ColumnSpec kPointing[] = {
    array("DIRECTION", D, 2, "Pointing direction, a polynomial in time", "rad rad", kDir),
    scalar("ANTENNA_ID", I, "Row in the ANTENNA table"),
    scalar("INTERVAL", D, "Length of the interval in which the row is valid", "s"),
    scalar("NAME", S, "Name of the pointing direction"),
    scalar("NUM_POLY", I, "Order of the direction polynomials"),
    array("TARGET", D, kAnyDims, "Target direction, a polynomial in time", "rad rad", kDir),
    scalar("TIME", D, "Midpoint of the interval in which the row is valid", "s", kEpoch),
    scalar("TIME_ORIGIN", D, "Time origin of the direction polynomials", "s", kEpoch),
    scalar("TRACKING", B, "Whether the antenna was tracking"),
    // full only
    array("ENCODER", D, kAnyDims, "Direction read from the encoders", "rad rad", kDir),
    scalar("ON_SOURCE", B, "Whether the antenna was on source"),
    scalar("OVER_THE_TOP", B, "Whether the mount was over the top"),
    scalar("POINTING_MODEL_ID", I, "Pointing model in use"),
    array("POINTING_OFFSET", D, kAnyDims, "Offset of the pointing from the target", "rad rad", kDir),
    array("SOURCE_OFFSET", D, kAnyDims, "Offset of the pointing from the source", "rad rad", kDir),
};

// CORR_TYPE has one entry per correlation and CORR_PRODUCT a receptor pair per correlation, so the
// extents of both depend on NUM_CORR and stay open.
constexpr ColumnSpec kPolarization[] = {
    array("CORR_TYPE", I, 1, "Polarization (Stokes) type of each correlation"),
    array("CORR_PRODUCT", I, 2, "Receptor pair of each correlation"),
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("NUM_CORR", I, "Number of correlations"),
};

constexpr ColumnSpec kProcessor[] = {
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("MODE_ID", I, "Mode of the processor"),
    scalar("TYPE", S, "Kind of processor"),
    scalar("TYPE_ID", I, "Number of the processor of that kind"),
    scalar("SUB_TYPE", S, "Sub-kind of processor"),
    // full only
    scalar("PASS_ID", I, "Processor pass number"),
};

// Ten required columns out of sixteen. DIRECTION is a fixed vector of two here, unlike the
// polynomial directions of FIELD and POINTING; movement is expressed by PROPER_MOTION instead.
constexpr ColumnSpec kSource[] = {
    vector("DIRECTION", D, 2, "Direction of the source at TIME", "rad rad", kDir),
    vector("PROPER_MOTION", D, 2, "Proper motion of the source", "rad/s"),
    scalar("CALIBRATION_GROUP", I, "Calibration group"),
    scalar("CODE", S, "Special characteristics of the source"),
    scalar("INTERVAL", D, "Length of the interval in which the row is valid", "s"),
    scalar("NAME", S, "Source name"),
    scalar("NUM_LINES", I, "Number of spectral lines"),
    scalar("SOURCE_ID", I, "Source number"),
    scalar("SPECTRAL_WINDOW_ID", I, "Row in the SPECTRAL_WINDOW table"),
    scalar("TIME", D, "Midpoint of the interval in which the row is valid", "s", kEpoch),
    // full only
    array("POSITION", D, kAnyDims, "Position of a source in the near field", "m m m", kPos),
    scalar("PULSAR_ID", I, "Row in the PULSAR table"),
    array("REST_FREQUENCY", D, kAnyDims, "Rest frequency of each line", "Hz", Measure::FrequencyLsrk),
    scalar("SOURCE_MODEL", Elem::Record, "Model of the source"),
    array("SYSVEL", D, kAnyDims, "Systemic velocity of each line", "m/s", Measure::RadialVelocity),
    array("TRANSITION", S, kAnyDims, "Transition name of each line"),
};

// MEAS_FREQ_REF has to stay among the required columns. The measure of CHAN_FREQ and REF_FREQUENCY
// names it as the source of their frame, and both of those are required as well.
constexpr ColumnSpec kSpectralWindow[] = {
    scalar("MEAS_FREQ_REF", I, "Frequency reference frame of the row"),
    array("CHAN_FREQ", D, 1, "Center frequency of each channel", "Hz", Measure::FrequencyVarRef),
    scalar("REF_FREQUENCY", D, "Reference frequency", "Hz", Measure::FrequencyVarRef),
    array("CHAN_WIDTH", D, 1, "Width of each channel", "Hz"),
    array("EFFECTIVE_BW", D, 1, "Effective noise bandwidth of each channel", "Hz"),
    array("RESOLUTION", D, 1, "Effective spectral resolution of each channel", "Hz"),
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("FREQ_GROUP", I, "Frequency group"),
    scalar("FREQ_GROUP_NAME", S, "Name of the frequency group"),
    scalar("IF_CONV_CHAIN", I, "IF conversion chain"),
    scalar("NAME", S, "Name of the spectral window"),
    scalar("NET_SIDEBAND", I, "Net sideband"),
    scalar("NUM_CHAN", I, "Number of channels"),
    scalar("TOTAL_BANDWIDTH", D, "Total bandwidth", "Hz"),
    // full only
    array("ASSOC_NATURE", S, kAnyDims, "Nature of each associated spectral window"),
    array("ASSOC_SPW_ID", I, kAnyDims, "Associated spectral windows"),
    scalar("BBC_NO", I, "Baseband converter"),
    scalar("BBC_SIDEBAND", I, "Sideband of the baseband converter"),
    scalar("DOPPLER_ID", I, "Row in the DOPPLER table"),
    scalar("RECEIVER_ID", I, "Receiver"),
};

constexpr ColumnSpec kState[] = {
    scalar("CAL", D, "Temperature of the noise calibration source", "K"),
    scalar("FLAG_ROW", B, "Flag of the row"),
    scalar("LOAD", D, "Temperature of the load", "K"),
    scalar("OBS_MODE", S, "Observing mode"),
    scalar("REF", B, "Whether this is a reference phase"),
    scalar("SIG", B, "Whether this is a signal phase"),
    scalar("SUB_SCAN", I, "Sub-scan number"),
};

// Only the five columns that say which antenna, feed, window and time a row applies to are
// required. The measured quantities, each with a flag column, are full-only, which makes 25
// columns in the full variant.
constexpr ColumnSpec kSyscal[] = {
    scalar("ANTENNA_ID", I, "Row in the ANTENNA table"),
    scalar("FEED_ID", I, "Feed number"),
    scalar("INTERVAL", D, "Length of the interval in which the row is valid", "s"),
    scalar("SPECTRAL_WINDOW_ID", I, "Row in the SPECTRAL_WINDOW table"),
    scalar("TIME", D, "Midpoint of the interval in which the row is valid", "s", kEpoch),
    // full only
    scalar("PHASE_DIFF", F, "Phase difference between the receptors", "rad"),
    scalar("PHASE_DIFF_FLAG", B, "Flag of PHASE_DIFF"),
    array("TANT", F, kAnyDims, "Antenna temperature of each receptor", "K"),
    scalar("TANT_FLAG", B, "Flag of TANT"),
    array("TANT_SPECTRUM", F, kAnyDims, "Antenna temperature of each receptor and channel", "K"),
    array("TANT_TSYS", F, kAnyDims, "Antenna over system temperature of each receptor"),
    scalar("TANT_TSYS_FLAG", B, "Flag of TANT_TSYS"),
    array("TANT_TSYS_SPECTRUM", F, kAnyDims, "Antenna over system temperature of each receptor and channel"),
    array("TCAL", F, kAnyDims, "Calibration temperature of each receptor", "K"),
    scalar("TCAL_FLAG", B, "Flag of TCAL"),
    array("TCAL_SPECTRUM", F, kAnyDims, "Calibration temperature of each receptor and channel", "K"),
    array("TRX", F, kAnyDims, "Receiver temperature of each receptor", "K"),
    scalar("TRX_FLAG", B, "Flag of TRX"),
    array("TRX_SPECTRUM", F, kAnyDims, "Receiver temperature of each receptor and channel", "K"),
    array("TSKY", F, kAnyDims, "Sky temperature of each receptor", "K"),
    scalar("TSKY_FLAG", B, "Flag of TSKY"),
    array("TSKY_SPECTRUM", F, kAnyDims, "Sky temperature of each receptor and channel", "K"),
    array("TSYS", F, kAnyDims, "System temperature of each receptor", "K"),
    scalar("TSYS_FLAG", B, "Flag of TSYS"),
    array("TSYS_SPECTRUM", F, kAnyDims, "System temperature of each receptor and channel", "K"),
};

// Three required columns, then eight pairs of a reading and its flag, giving 19 in the full
// variant.
constexpr ColumnSpec kWeather[] = {
    scalar("ANTENNA_ID", I, "Row in the ANTENNA table"),
    scalar("INTERVAL", D, "Length of the interval in which the row is valid", "s"),
    scalar("TIME", D, "Midpoint of the interval in which the row is valid", "s", kEpoch),
    // full only
    scalar("DEW_POINT", F, "Dew point", "K"),
    scalar("DEW_POINT_FLAG", B, "Flag of DEW_POINT"),
    scalar("H2O", F, "Precipitable water column", "m-2"),
    scalar("H2O_FLAG", B, "Flag of H2O"),
    scalar("IONOS_ELECTRON", F, "Ionospheric electron column", "m-2"),
    scalar("IONOS_ELECTRON_FLAG", B, "Flag of IONOS_ELECTRON"),
    scalar("PRESSURE", F, "Ambient atmospheric pressure", "hPa"),
    scalar("PRESSURE_FLAG", B, "Flag of PRESSURE"),
    scalar("REL_HUMIDITY", F, "Relative humidity", "%"),
    scalar("REL_HUMIDITY_FLAG", B, "Flag of REL_HUMIDITY"),
    scalar("TEMPERATURE", F, "Ambient air temperature", "K"),
    scalar("TEMPERATURE_FLAG", B, "Flag of TEMPERATURE"),
    scalar("WIND_DIRECTION", F, "Direction the wind comes from", "rad"),
    scalar("WIND_DIRECTION_FLAG", B, "Flag of WIND_DIRECTION"),
    scalar("WIND_SPEED", F, "Wind speed", "m/s"),
    scalar("WIND_SPEED_FLAG", B, "Flag of WIND_SPEED"),
};

// In the order of kSchemaTables.
constexpr TableSpec kTables[] = {
    {"ANTENNA", kAntenna, 8},
    {"DATA_DESCRIPTION", kDataDescription, 3},
    {"DOPPLER", kDoppler, std::size(kDoppler)},
    {"FEED", kFeed, 12},
    {"FIELD", kField, 9},
    {"FLAG_CMD", kFlagCmd, std::size(kFlagCmd)},
    {"FREQ_OFFSET", kFreqOffset, std::size(kFreqOffset)},
    {"HISTORY", kHistory, std::size(kHistory)},
    {"MS", kMain, 21},
    {"OBSERVATION", kObservation, std::size(kObservation)},
    {"POINTING", kPointing, 9},
    {"POLARIZATION", kPolarization, std::size(kPolarization)},
    {"PROCESSOR", kProcessor, 5},
    {"SOURCE", kSource, 10},
    {"SPECTRAL_WINDOW", kSpectralWindow, 14},
    {"STATE", kState, std::size(kState)},
    {"SYSCAL", kSyscal, 5},
    {"WEATHER", kWeather, 3},
};
// Compares only the number of tables. The order and the names still have to be kept in step with
// kSchemaTables by hand.
static_assert(std::size(kTables) == std::size(kSchemaTables));

// The returned names go straight into the JSON, and tabledesc::from_desc_json reads them back, so
// they must stay spellings that parser accepts.
std::string_view value_type_name(Elem type) {
  switch (type) {
    case Elem::Bool: return "boolean";
    case Elem::Int: return "int";
    case Elem::Float: return "float";
    case Elem::Double: return "double";
    case Elem::Complex: return "complex";
    case Elem::String: return "string";
    case Elem::Record: return "record";
  }
  return "int";
}

// The "MEASINFO" record of a measure column, as JSON members.
std::string_view measinfo_members(Measure measure) {
  // Returns only the members, without the enclosing braces, which append_column adds. The raw
  // literals are passed to fmt as an argument, not as a format string, so characters in them need
  // no escaping.
  switch (measure) {
    case Measure::None: return {};
    case Measure::Position: return R"("type":"position","Ref":"ITRF")";
    case Measure::Uvw: return R"("type":"uvw","Ref":"ITRF")";
    case Measure::Direction: return R"("type":"direction","Ref":"J2000")";
    case Measure::Epoch: return R"("type":"epoch","Ref":"UTC")";
    case Measure::FrequencyLsrk: return R"("type":"frequency","Ref":"LSRK")";
    case Measure::RadialVelocity: return R"("type":"radialvelocity","Ref":"LSRK")";
    case Measure::Doppler: return R"("type":"doppler","Ref":"RADIO")";
    // The frame is given per row by the integer column MEAS_FREQ_REF; the two lists
    // translate its codes into frame names.
    case Measure::FrequencyVarRef:
      // The two lists are paired by position and must stay equally long, ten entries each. Code 5
      // is the sixth entry and means TOPO. The last pair maps code 64 to Undefined, so a code
      // cannot be used as an index into the names.
      return R"("type":"frequency","VarRefCol":"MEAS_FREQ_REF",)"
             R"("TabRefTypes":["REST","LSRK","LSRD","BARY","GEO","TOPO","GALACTO","LGROUP","CMB","Undefined"],)"
             R"("TabRefCodes":[0,1,2,3,4,5,6,7,8,64])";
  }
  return {};
}

// Splits at single blanks and writes a JSON array: "m m m" becomes ["m","m","m"] and "rad/s"
// becomes ["rad/s"]. A doubled blank in a spec would produce an empty unit between the two.
void append_units(std::string& out, std::string_view units) {
  out += "\"QuantumUnits\":[";
  bool first = true;
  while (!units.empty()) {
    const std::size_t blank = units.find(' ');
    const std::string_view unit = units.substr(0, blank);
    // Without a further blank the rest is emptied, which ends the loop after the last unit.
    // Otherwise the remainder starts just behind the blank, so each pass shortens it.
    units = blank == std::string_view::npos ? std::string_view{} : units.substr(blank + 1);
    if (!first) out += ',';
    first = false;
    out += json::json_string(unit);
  }
  out += ']';
}

// Appends one "name":{...} member without a trailing comma; description_text adds that. In the fmt
// strings a doubled brace stands for a single literal one, while the plain string at the end
// closes both the keywords and the column with two real braces.
void append_column(std::string& out, const ColumnSpec& column, bool category_keyword) {
  out += json::json_string(column.name);
  // Each column is assigned to the same StandardStMan group here. A different storage manager
  // comes in only later, through the caller's extra columns or dminfo in main_table_desc.
  out += fmt::format(R"(:{{"valueType":"{}","dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan",)",
                     value_type_name(column.type));
  // Both array kinds pass this test, including kAnyDims, so an open column such as DATA still gets
  // "ndim":-1 and "_c_order".
  if (column.dims != kScalar) {
    out += fmt::format(R"("ndim":{},)", column.dims);
    if (column.fixed_length > 0) out += fmt::format(R"("shape":[{}],)", column.fixed_length);
    out += R"("_c_order":true,)";
  }
  // Option 5: the fixed-shape cells are stored directly in the data buckets.
  out += fmt::format(R"("option":{},"maxlen":0,"comment":{},"keywords":{{)", column.fixed_length > 0 ? 5 : 0,
                     json::json_string(column.comment));
  // Remembers whether a keyword has been written, so that each later one knows if it needs a comma
  // in front. TIME has both units and a measure and gets one comma; FLAG_CATEGORY has neither, so
  // its "CATEGORY" comes first without one.
  bool any = false;
  if (!column.units.empty()) {
    append_units(out, column.units);
    any = true;
  }
  if (column.measure != Measure::None) {
    out += fmt::format(R"({}"MEASINFO":{{{}}})", any ? "," : "", measinfo_members(column.measure));
    any = true;
  }
  // The full main table names no flag categories yet.
  if (category_keyword) out += fmt::format(R"({}"CATEGORY":[])", any ? "," : "");
  out += "}}";
}

// Renders one table as a description dict. For ANTENNA the full text has all eleven columns and
// the other text the first eight, because the required columns form a prefix of the list.
std::string description_text(const TableSpec& table, bool full) {
  const bool main = table.name == "MS";
  const std::size_t count = full ? table.columns.size() : table.required;
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) {
    const ColumnSpec& column = table.columns[i];
    // The empty "CATEGORY" keyword appears only in the full variant of the main table. The
    // description used for creating a MeasurementSet is the required one and therefore does not
    // carry it.
    append_column(out, column, full && main && column.name == "FLAG_CATEGORY");
    // A comma after the last column is correct too, because the special "_..." members always
    // follow.
    out += ',';
  }
  out += R"("_define_hypercolumn_":{},"_keywords_":{)";
  // Only the main table carries the version keyword, in both variants. For the subtables
  // "_keywords_" stays an empty record.
  if (main) out += R"("MS_VERSION":2.0)";
  out += R"(},"_private_keywords_":{}})";
  return out;
}

// Produces two entries per table, first all the full ones and then the required ones: with 18
// tables, entries 0 to 17 are full and 18 to 35 required. Lookup goes by name and variant, so
// schema_desc does not depend on this order.
std::vector<SchemaEntry> build_schema() {
  std::vector<SchemaEntry> entries;
  for (const bool full : {true, false})
    for (const TableSpec& table : kTables) entries.push_back({table.name, full, description_text(table, full)});
  return entries;
}

}  // namespace

std::span<const SchemaEntry> ms_schema() {
  // Built on the first call and never changed afterwards, so the returned span stays valid for the
  // rest of the program. Initialization of a local static is thread-safe in C++, so concurrent
  // first calls build it once.
  static const std::vector<SchemaEntry> schema = build_schema();
  return schema;
}

// Looks for an exact, case-sensitive name. The text is parsed anew at each call, so the caller
// owns the result and may change or move it without touching the schema. A name without an entry
// gives MissingSchema, while a parse failure is passed on as its own error.
MsResult<TableDesc> schema_desc(std::string_view table, bool full) {
  for (const SchemaEntry& entry : ms_schema())
    if (entry.table == table && entry.full == full) return TV_TRY(tabledesc::from_desc_json(entry.description));
  return fail(MsError::missing_schema(std::string(table)));
}

MsResult<TableDesc> required_ms_desc(std::optional<std::string_view> table) {
  if (!table) return schema_desc("MS", false);
  // Only "main" is matched without regard to case and mapped to "MS". Other names go on unchanged,
  // so "Main" finds the main table but "antenna" ends in MissingSchema.
  return schema_desc(text::equals_ascii_nocase(*table, "main") ? std::string_view("MS") : *table, false);
}

// Merges in a fixed order: required columns, then the caller's columns, then dminfo. Without the
// two optional inputs the result is just the required main table with its 21 columns.
MsResult<TableDesc> main_table_desc(std::optional<std::string_view> extra_desc_json,
                                    const std::optional<TableRecord>& dminfo) {
  TableDesc desc = TV_TRY(schema_desc("MS", false));
  if (extra_desc_json) {
    const TableRecord extra = TV_TRY(json::parse_json_record(*extra_desc_json));
    for (std::size_t i = 0; i < extra.size(); ++i) {
      const std::string& name = extra.desc.fields[i].name;
      // "_keywords_" and the other special members of a description dict do not
      // reach the main table.
      if (name.starts_with('_')) continue;
      tabledesc::ColumnDesc column = TV_TRY(tabledesc::column_from_desc_dict(name, extra.values[i]));
      // A caller's column replaces a built-in one of the same name in its old position, and a new
      // name goes to the end. An extra FLAG thus stays the second column, while DATA is appended
      // as the 22nd.
      auto same_name = std::ranges::find(desc.columns, name, &tabledesc::ColumnDesc::name);
      if (same_name != desc.columns.end())
        *same_name = std::move(column);
      else
        desc.columns.push_back(std::move(column));
    }
  }
  // Comes after the merge so that the settings can also reach columns the caller has just added or
  // replaced.
  if (dminfo) TV_CHECK(tabledesc::apply_dminfo(*dminfo, desc.columns));
  return desc;
}

Status<MsError> default_ms(std::string_view path, std::optional<std::string_view> extra_desc_json,
                           const std::optional<TableRecord>& dminfo) {
  const std::string dir = table::absolute_dir(path);
  TableDesc main_desc = TV_TRY(main_table_desc(extra_desc_json, dminfo));
  // Every description is in hand before the first file is written.
  std::vector<TableDesc> subtable_descs;
  // Collected in the order of kDefaultSubtables, which write_tree relies on when it pairs names
  // and descriptions by index.
  for (std::string_view name : kDefaultSubtables) subtable_descs.push_back(TV_TRY(schema_desc(name, false)));

  // Writes the main table and then the subtables below the given directory. It moves the
  // descriptions out of main_desc and subtable_descs, so it can do its work only once per
  // default_ms call; a second run would find them emptied.
  const auto write_tree = [&](const std::string& at) -> Status<MsError> {
    table::WritableTable main = table::WritableTable::create(at, std::move(main_desc));
    for (std::string_view name : kDefaultSubtables) {
      // Stored relative to the main table ("././ANTENNA"), so the MeasurementSet can move.
      const RecordValue link = table::relativize_subtables(
          types::TablePath{text::lossy_utf8(fmt::format("{}/{}", at, name))}, at);
      // The links have to be set before the flush below, which writes the main table together with
      // its keywords. They can name subtables that do not exist yet, because those are created
      // right after.
      main.desc.keywords.set(name, link);
    }
    TV_TRY_MAP(main.flush(), MsError::write_table);
    // The subtable directories lie inside that of the main table, which is why the main table is
    // flushed first. The first failure ends the loop and is returned with its WriteTableError
    // intact.
    for (std::size_t i = 0; i < std::size(kDefaultSubtables); ++i) {
      table::WritableTable subtable =
          table::WritableTable::create(fmt::format("{}/{}", at, kDefaultSubtables[i]), std::move(subtable_descs[i]));
      TV_TRY_MAP(subtable.flush(), MsError::write_table);
    }
    return {};
  };
  // Selects the overload of the filesystem calls that reports through an error code instead of
  // throwing. If exists() fails it returns false, and the staged path below is taken.
  std::error_code ec;
  // A directory that holds other files but no table is written into directly, because replacing it
  // as a whole would take those files away. A missing path, an empty directory or an existing
  // table goes through the staged path instead.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec) && !table::table_exists(dir))
    return write_tree(dir);
  // The whole tree is made under a hidden name and renamed into place (over an old table,
  // exchanged with it whole), so that a MeasurementSet is never found with some of its
  // subtables missing or beside those of the table it replaced.
  std::optional<MsError> failure;
  auto placed = table::build_beside(dir, [&](const std::string& staging) -> Status<table::PathError> {
    if (auto made = write_tree(staging); !made) {
      // The callback may only return a PathError, so the original MsError is parked outside it.
      // The PathError made from its message tells build_beside that the tree was not completed.
      failure = std::move(made).error();
      return fail(table::PathError::failed(failure->message()));
    }
    return {};
  });
  // Tested before placed, so that an error from writing the tables keeps its kind and payload.
  // What remains is a failure of the placing itself, which becomes a StorageError with only the
  // text.
  if (failure) return fail(std::move(*failure));
  if (!placed) return fail(MsError::storage_error(placed.error().message()));
  return {};
}

}  // namespace tavorine::ms
