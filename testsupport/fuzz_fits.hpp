// Fuzz entry point (libFuzzer signature) for FITS headers and their world coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavorine::fuzz {

// Reads the bytes as a FITS file: header cards, checks, data region. A file that opens
// gets its raster decoded, its coordinate system built, written as a coordinate record
// and read back (which must give the same coordinates when the projection converts),
// and its reference pixel converted. A crash, hang or huge allocation is a bug.
int fuzz_fits(const std::uint8_t* data, std::size_t size);

// Small well-formed FITS files: a scaled integer cube with sky, spectral and Stokes axes,
// and a float image with a rotated, non-SIN sky.
std::vector<std::vector<std::uint8_t>> fuzz_fits_seeds();

}  // namespace tavorine::fuzz
