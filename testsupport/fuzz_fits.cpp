/*
 * Takes raw bytes through the FITS path in the order layout, pixels, coordinates, and supplies
 * three small files as seeds. The result of read_layout gates the rest: the data region, the pixel
 * count and the header cards come from it. Decoding errors are ignored and do not stop the
 * coordinate half, whose record round trip is the one result asserted.
 */
#include "fuzz_fits.hpp"

#include <span>
#include <string>

#include "images/images.hpp"
#include "panic.hpp"

namespace tavorine::fuzz {

namespace {

using images::coordsys::CoordinateSystem;

// Builds 80-character cards, END and blank fill, then the data. A keyword must have at most 8
// characters, since the pad count is an unsigned 8 minus its length. Values are placed as given,
// so strings bring their own quotes.
std::vector<std::uint8_t> fits_file(std::initializer_list<std::pair<const char*, const char*>> cards,
                                    std::size_t data_bytes) {
  std::string header;
  for (const auto& [keyword, value] : cards) {
    std::string card = std::string(keyword) + std::string(8 - std::string_view(keyword).size(), ' ') + "= " + value;
    card.resize(80, ' ');
    header += card;
  }
  header += "END";
  // Rounds up to whole 2880-byte blocks: 25 cards and END are 2003 characters, which become 2880.
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  std::vector<std::uint8_t> out(header.begin(), header.end());
  for (std::size_t i = 0; i < data_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i * 37));
  return out;
}

}  // namespace

int fuzz_fits(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  auto layout = images::fits::read_layout(bytes, "fuzz.fits");
  // The message is built and dropped, so that the error formatting is run too.
  if (!layout) {
    (void)layout.error().message();
    return 0;
  }
  const auto region = bytes.subspan(layout->data_offset, layout->data_length);
  // Comes from the header, so the vectors below are only as bounded as what read_layout lets
  // through.
  const std::size_t count = layout->pixel_count();
  if (images::fits::decoded_type(*layout) == images::fits::Decoded::Float) {
    std::vector<float> out(count);
    (void)images::fits::decode_into(*layout, region, "fuzz.fits", std::span(out));
  } else {
    std::vector<double> out(count);
    (void)images::fits::decode_into(*layout, region, "fuzz.fits", std::span(out));
  }

  const auto read = CoordinateSystem::from_fits(layout->header, layout->axis_lengths);
  if (!read) return 0;
  const CoordinateSystem& cs = *read;
  const auto pixel = std::vector<double>(cs.naxes, 0.0);
  // Converts pixel 0 on each axis; the way back runs only if the way out succeeded, and the two
  // pixels are not compared.
  if (const auto world = cs.to_world(pixel)) (void)cs.to_pixel(*world);
  const auto reread = CoordinateSystem::from_record(cs.to_record(), cs.naxes);
  // Every projection is kept: the record of a header always reads back.
  TV_ASSERT(reread && reread->coords == cs.coords);
  return 0;
}

// The data sizes match the headers: 4x3x2x2 pixels of 2 bytes are 96, 3x2 of 4 bytes are 24, and
// 2x3x2x2 of 2 bytes are 48.
std::vector<std::vector<std::uint8_t>> fuzz_fits_seeds() {
  return {
      fits_file({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "4"}, {"NAXIS1", "4"}, {"NAXIS2", "3"},
                 {"NAXIS3", "2"}, {"NAXIS4", "2"}, {"BSCALE", "0.5"}, {"BZERO", "32768"},
                 {"CTYPE1", "'RA---SIN'"}, {"CTYPE2", "'DEC--SIN'"}, {"CTYPE3", "'FREQ    '"},
                 {"CTYPE4", "'STOKES'"}, {"CRVAL1", "1.5D2"}, {"CRVAL2", "-30.0"}, {"CDELT1", "-1.0E-3"},
                 {"CDELT2", "1.0E-3"}, {"CRPIX1", "2.0"}, {"CRPIX2", "2.0"}, {"CRVAL3", "1.4E9"},
                 {"CDELT3", "1.0E6"}, {"CRVAL4", "1"}, {"BUNIT", "'Jy/beam'"}, {"BMAJ", "0.001"},
                 {"OBJECT", "'O''HARA' / quoted"}},
                96),
      fits_file({{"SIMPLE", "T"}, {"BITPIX", "-32"}, {"NAXIS", "2"}, {"NAXIS1", "3"}, {"NAXIS2", "2"},
                 {"CTYPE1", "'GLON-TAN'"}, {"CTYPE2", "'GLAT-TAN'"}, {"PC1_1", "0.8"}, {"PC1_2", "-0.6"},
                 {"PC2_1", "0.6"}, {"PC2_2", "0.8"}, {"EXTEND", "F"}},
                24),
      // The latitude axis first, a CD matrix, a pole, a frame at another equinox, two
      // spectral axes under one SPECSYS, BLANK pixels.
      fits_file({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "4"}, {"NAXIS1", "2"}, {"NAXIS2", "3"},
                 {"NAXIS3", "2"}, {"NAXIS4", "2"}, {"BLANK", "-32768"}, {"CTYPE1", "'DEC--SIN'"},
                 {"CTYPE2", "'RA---SIN'"}, {"CTYPE3", "'FREQ'"}, {"CTYPE4", "'VRAD'"}, {"CRVAL1", "90.0"},
                 {"CD1_1", "-1.0E-3"}, {"CD1_2", "2.0E-4"}, {"CD2_2", "1.0E-3"}, {"LONPOLE", "180.0"},
                 {"LATPOLE", "45.0"}, {"RADESYS", "'FK5'"}, {"EQUINOX", "1975.0"}, {"SPECSYS", "'TOPOCENT'"},
                 {"TELESCOP", "'ALMA'"}},
                48),
  };
}

}  // namespace tavorine::fuzz
