/*
 * Reads TIFF, binary PGM and BMP files into 8-bit grey images and brings them to the work size.
 * ReadGreyImage picks the reader from the first bytes. TIFF goes to libtiff by path, while PGM and
 * BMP are read whole into memory and parsed there. Every colour source becomes grey with the same
 * integer weights of 299, 587 and 114 per thousand, rounded by adding 500. LoadWorkImage chains
 * reading, scaling for one named set and centring.
 */
#include "GreyImageFile.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orminth_tools {

namespace {

// Stores the message only when the caller gave a place for it, and returns false so that a reader
// can return the call directly.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool ReadTiff(const std::string& path, GreyImage& out, std::string* error) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return Fail(error, "cannot open TIFF " + path);
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // Both readers cap each side at 8192, so the pixel buffer never exceeds 64 Mi entries.
  if (w == 0 || h == 0 || w > 8192 || h > 8192) {
    TIFFClose(tif);
    return Fail(error, "unsupported TIFF size");
  }
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
  // libtiff unpacks any layout it supports into RGBA. ORIENTATION_TOPLEFT puts the top row first,
  // matching GreyImage's row order.
  if (!TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    TIFFClose(tif);
    return Fail(error, "cannot decode TIFF " + path);
  }
  TIFFClose(tif);
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.pixels.resize(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const std::uint32_t p = rgba[i];
    // For pure red the sum is 255 * 299 + 500 = 76745, which gives 76. White gives 255000 + 500,
    // which gives 255.
    out.pixels[i] = static_cast<std::uint8_t>((TIFFGetR(p) * 299 + TIFFGetG(p) * 587 + TIFFGetB(p) * 114 + 500) / 1000);
  }
  return true;
}

bool ReadPgm(const std::vector<std::uint8_t>& data, GreyImage& out, std::string* error) {
  // Starts just past the "P5" magic, which ReadGreyImage has already checked.
  std::size_t pos = 2;
  // Skips whitespace and '#' comments to their line end, then reads digits. The digit loop stops
  // once the value reaches 100000, so int cannot overflow, and such a value fails the size checks.
  auto number = [&](int& value) {
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (std::isspace(data[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    if (pos >= data.size() || !std::isdigit(data[pos])) return false;
    value = 0;
    while (pos < data.size() && std::isdigit(data[pos]) && value < 100000) value = value * 10 + (data[pos++] - '0');
    return true;
  };
  int w = 0, h = 0, maxval = 0;
  // Only maxval 255 is accepted, because samples are copied as bytes without rescaling.
  if (!number(w) || !number(h) || !number(maxval) || w <= 0 || h <= 0 || w > 8192 || h > 8192 || maxval != 255)
    return Fail(error, "unsupported PGM header");
  ++pos;
  const std::size_t need = static_cast<std::size_t>(w) * h;
  if (data.size() < pos + need) return Fail(error, "PGM too short");
  out.width = w;
  out.height = h;
  out.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                    data.begin() + static_cast<std::ptrdiff_t>(pos + need));
  return true;
}

// The top byte is widened first, so shifting it by 24 stays unsigned. Callers keep at + 3 inside
// d.
std::uint32_t Le32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (std::uint32_t{d[at + 3]} << 24);
}

bool ReadBmp(const std::vector<std::uint8_t>& d, GreyImage& out, std::string* error) {
  // 54 bytes covers the 14-byte file header and the 40-byte info header, whose fields are read
  // below.
  if (d.size() < 54) return Fail(error, "BMP too short");
  const std::uint32_t offset = Le32(d, 10);
  const std::int32_t w = static_cast<std::int32_t>(Le32(d, 18));
  std::int32_t h = static_cast<std::int32_t>(Le32(d, 22));
  const int bits = d[28] | (d[29] << 8);
  // A negative height marks a file that stores its top row first. Otherwise the bottom row comes
  // first.
  const bool topDown = h < 0;
  if (topDown) h = -h;
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || (bits != 8 && bits != 24 && bits != 32))
    return Fail(error, "unsupported BMP");
  // Rows are padded to 4 bytes. A 24-bit row of width 5 holds 15 bytes and takes 16.
  const std::size_t stride = (static_cast<std::size_t>(w) * bits / 8 + 3) & ~std::size_t{3};
  if (d.size() < offset + stride * h) return Fail(error, "BMP too short");
  // An 8-bit palette maps indexes to colours; grey palettes are the common case.
  std::uint8_t palette[256];
  for (int i = 0; i < 256; ++i) palette[i] = static_cast<std::uint8_t>(i);
  if (bits == 8) {
    // The palette follows the info header, whose own size sits at offset 14. Each entry holds
    // blue, green and red, and only entries that end before the pixel data are read. Any index the
    // file does not list keeps its identity value.
    const std::size_t pal = 14 + Le32(d, 14);
    for (int i = 0; i < 256 && pal + 4 * i + 3 < offset; ++i)
      palette[i] = static_cast<std::uint8_t>(
          (d[pal + 4 * i + 2] * 299 + d[pal + 4 * i + 1] * 587 + d[pal + 4 * i] * 114 + 500) / 1000);
  }
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    // For a bottom-up file of height 3, output row 0 reads file row 2.
    const std::size_t row = offset + stride * (topDown ? y : h - 1 - y);
    for (int x = 0; x < w; ++x) {
      std::uint8_t v;
      if (bits == 8) {
        v = palette[d[row + x]];
      } else {
        // 24- and 32-bit pixels share this path, stepping 3 or 4 bytes. A fourth byte is ignored.
        const std::size_t p = row + static_cast<std::size_t>(x) * (bits / 8);
        v = static_cast<std::uint8_t>((d[p + 2] * 299 + d[p + 1] * 587 + d[p] * 114 + 500) / 1000);
      }
      out.pixels[static_cast<std::size_t>(y) * w + x] = v;
    }
  }
  return true;
}

}  // namespace

bool ReadGreyImage(const std::string& path, GreyImage& out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, "cannot open " + path);
  std::vector<std::uint8_t> head(4, 0);
  in.read(reinterpret_cast<char*>(head.data()), 4);
  if ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M')) return ReadTiff(path, out, error);
  in.seekg(0);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() >= 2 && data[0] == 'P' && data[1] == '5') return ReadPgm(data, out, error);
  if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') return ReadBmp(data, out, error);
  return Fail(error, "unknown image format: " + path);
}

// Maps each output pixel centre back into the input and blends the four neighbours around it. For
// factor 0.5, output x = 0 maps to (0.5 / 0.5) - 0.5 = 0.5, halfway between columns 0 and 1. The
// input must hold at least one pixel.
GreyImage ScaleImage(const GreyImage& in, double factor) {
  GreyImage out;
  out.width = std::max(1, static_cast<int>(std::lround(in.width * factor)));
  out.height = std::max(1, static_cast<int>(std::lround(in.height * factor)));
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    const double sy = std::clamp((y + 0.5) / factor - 0.5, 0.0, in.height - 1.0);
    // At the last row y1 equals y0, so the edge pixel also takes the weight of the missing
    // neighbour.
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, in.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < out.width; ++x) {
      const double sx = std::clamp((x + 0.5) / factor - 0.5, 0.0, in.width - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, in.width - 1);
      const double fx = sx - x0;
      auto p = [&](int yy, int xx) {
        return static_cast<double>(in.pixels[static_cast<std::size_t>(yy) * in.width + xx]);
      };
      const double v =
          (p(y0, x0) * (1 - fx) + p(y0, x1) * fx) * (1 - fy) + (p(y1, x0) * (1 - fx) + p(y1, x1) * fx) * fy;
      out.pixels[static_cast<std::size_t>(y) * out.width + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return out;
}

// The offsets are negative when the input is smaller. A 200-wide input in a 256 window gives ox =
// -28, so window columns 0–27 and 228–255 keep `pad`. A larger input is cropped evenly instead.
std::vector<std::uint8_t> CentreImage(const GreyImage& in, int width, int height, std::uint8_t pad) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height, pad);
  const int ox = (in.width - width) / 2, oy = (in.height - height) / 2;
  for (int y = 0; y < height; ++y) {
    const int sy = y + oy;
    if (sy < 0 || sy >= in.height) continue;
    for (int x = 0; x < width; ++x) {
      const int sx = x + ox;
      if (sx < 0 || sx >= in.width) continue;
      out[static_cast<std::size_t>(y) * width + x] = in.pixels[static_cast<std::size_t>(sy) * in.width + sx];
    }
  }
  return out;
}

// Each row comes through its own pointer, so rows need not be contiguous. Writing stops at the
// first short write, and a failing close also returns false.
bool WritePgm(const std::string& path, const unsigned char* const* rows, int width, int height) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P5\n%d %d\n255\n", width, height);
  bool ok = true;
  for (int y = 0; y < height && ok; ++y)
    ok = std::fwrite(rows[y], 1, static_cast<std::size_t>(width), f) == static_cast<std::size_t>(width);
  return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> LoadWorkImage(const std::string& dataDir, const std::string& set, const std::string& name) {
  GreyImage img;
  if (!ReadGreyImage(dataDir + "/" + set + "/" + name, img, nullptr)) return {};
  // Only this set is scaled. A 640-wide image becomes lround(562.39) = 562 wide before centring.
  if (set == "fvc2002-db2b") img = ScaleImage(img, 500.0 / 569.0);
  return CentreImage(img, 256, 360);
}

}  // namespace orminth_tools
