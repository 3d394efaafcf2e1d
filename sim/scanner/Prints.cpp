/*
 * Opens the TIFF with libtiff, accepts only one 8-bit sample per pixel at 256 x 360 or larger, and
 * copies out the centred 256 x 360 window.
 */
#include "sim/scanner/Prints.h"

#include <tiffio.h>

#include <algorithm>
#include <memory>

namespace qor::sim {

std::optional<std::vector<std::uint8_t>> loadPrint(const std::string& tiffPath) {
  constexpr std::uint32_t kW = 256, kH = 360;
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(tiffPath.c_str(), "r"), [](TIFF* t) {
    if (t) TIFFClose(t);
  });
  if (!tif) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0, spp = 1;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (bits != 8 || spp != 1 || w < kW || h < kH) return std::nullopt;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif.get())));
  if (line.size() < w) return std::nullopt;
  // A 300 x 400 file gives x0 = 22 and y0 = 20.
  const std::uint32_t x0 = (w - kW) / 2, y0 = (h - kH) / 2;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(kW) * kH);
  // Rows are read in order from the top, as libtiff scanline reading of compressed files needs;
  // rows above y0 are discarded.
  for (std::uint32_t y = 0; y < y0 + kH; ++y) {
    if (TIFFReadScanline(tif.get(), line.data(), y) < 0) return std::nullopt;
    if (y >= y0) std::copy_n(line.begin() + x0, kW, image.begin() + static_cast<std::ptrdiff_t>((y - y0) * kW));
  }
  return image;
}

}  // namespace qor::sim
