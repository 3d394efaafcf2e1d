/*
 * Reads and writes uncompressed BMP images as the Image struct. readBmp checks every header field
 * and offset against the buffer length before it reads any pixel data, then turns the rows into
 * top-first RGB or grey; writeBmp writes the reverse layout. u16 and u32 read little-endian
 * fields, and put16 and put32 append them. readBmpFile and writeBmpFile wrap these with the
 * whole-file helpers readFile and writeFile. writeBmpFile validates the Image first, because
 * writeBmp does not.
 */
#include <cstring>
#include <fstream>

#include "platform/image/image.h"

namespace qor::image {
namespace {

// Little-endian fields at p; the caller has already checked that these bytes lie inside the
// buffer.
std::uint32_t u16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(x & 0xFF);
  v.push_back((x >> 8) & 0xFF);
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// Sets the reason only when the caller passed a string, so each refusal in readBmp is a single
// return.
std::optional<Image> fail(std::string* error, const char* why) {
  if (error) *error = why;
  return std::nullopt;
}

// File header length: magic, file size, two reserved fields and the pixel offset at byte 10; the
// info header starts right after it.
constexpr std::size_t kFileHeader = 14;

}  // namespace

std::optional<Image> readBmp(std::span<const std::uint8_t> data, std::string* error) {
  const std::size_t size = data.size();
  const std::uint8_t* d = data.data();
  // 54 bytes cover the file header and the 40-byte base info header, so every fixed field read
  // below (up to clrUsed at 46) is in bounds.
  if (size < kFileHeader + 40) return fail(error, "truncated header");
  if (d[0] != 'B' || d[1] != 'M') return fail(error, "not a BMP file");
  const std::uint32_t offBits = u32(d + 10);
  const std::uint32_t infoSize = u32(d + 14);
  // The info header may be longer than 40 bytes, but its declared size must fit in the file,
  // because the palette and the pixel offset are placed after it.
  if (infoSize < 40 || infoSize > size - kFileHeader) return fail(error, "bad info header size");
  const std::int32_t width = static_cast<std::int32_t>(u32(d + 18));
  const std::int32_t rawHeight = static_cast<std::int32_t>(u32(d + 22));
  const std::uint32_t planes = u16(d + 26);
  const std::uint32_t bits = u16(d + 28);
  const std::uint32_t compression = u32(d + 30);
  const std::uint32_t clrUsed = u32(d + 46);
  if (planes != 1) return fail(error, "bad plane count");
  if (bits != 8 && bits != 24) return fail(error, "unsupported bit depth");
  if (compression != 0) return fail(error, "unsupported compression");
  if (rawHeight == INT32_MIN) return fail(error, "bad height");
  const bool topDown = rawHeight < 0;
  // A negative height marks top-down rows; it is negated in 64 bits, so -3 gives height 3.
  const std::int64_t height = topDown ? -static_cast<std::int64_t>(rawHeight) : rawHeight;
  // Both sides and their product are bounded before any allocation; 16000 x 16000 passes the side
  // limit, but its 256,000,000 pixels exceed kMaxPixels.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      static_cast<std::int64_t>(width) * height > kMaxPixels) {
    return fail(error, "bad image size");
  }

  // Palette of an 8-bit image: B, G, R, reserved per entry, right after the info header.
  std::vector<std::uint8_t> palette;
  bool grey = bits == 8;
  if (bits == 8) {
    // clrUsed 0 means a full 256-entry palette.
    const std::uint32_t entries = clrUsed == 0 ? 256 : clrUsed;
    if (entries > 256) return fail(error, "bad palette size");
    const std::size_t palOff = kFileHeader + infoSize;
    if (palOff + static_cast<std::size_t>(entries) * 4 > size) return fail(error, "truncated palette");
    // Stored as R, G, B per index and zero-filled to 256 entries, so any index byte in the pixel
    // data, even one past the declared entries, reads a valid slot (black).
    palette.assign(256 * 3, 0);
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint8_t* e = d + palOff + i * 4;
      palette[i * 3] = e[2];
      palette[i * 3 + 1] = e[1];
      palette[i * 3 + 2] = e[0];
      // The image stays grey only when every declared entry has equal blue, green and red.
      if (e[0] != e[1] || e[1] != e[2]) grey = false;
    }
  }

  // Rows are padded to a multiple of 4 bytes: width 5 at 24 bits gives (120 + 31) / 32 * 4 = 16
  // bytes, and at 8 bits (40 + 31) / 32 * 4 = 8.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  // offBits <= size is checked before size - offBits, so the subtraction cannot wrap; the pixels
  // must start after the info header and all padded rows must fit.
  if (offBits < kFileHeader + infoSize || offBits > size ||
      stride * static_cast<std::size_t>(height) > size - offBits) {
    return fail(error, "truncated pixel data");
  }

  Image img;
  img.width = width;
  img.height = static_cast<int>(height);
  img.channels = grey ? 1 : 3;
  img.pixels.resize(static_cast<std::size_t>(width) * img.height * img.channels);
  for (int y = 0; y < img.height; ++y) {
    // Bottom-up files store the last image row first, so output row y comes from file row height -
    // 1 - y.
    const std::size_t srcRow = topDown ? y : img.height - 1 - y;
    const std::uint8_t* src = d + offBits + srcRow * stride;
    std::uint8_t* dst = img.pixels.data() + static_cast<std::size_t>(y) * width * img.channels;
    for (int x = 0; x < width; ++x) {
      if (bits == 24) {
        // File pixels are B, G, R; they are swapped to R, G, B.
        dst[x * 3] = src[x * 3 + 2];
        dst[x * 3 + 1] = src[x * 3 + 1];
        dst[x * 3 + 2] = src[x * 3];
      } else if (grey) {
        // In a grey palette all three components are equal, so the red one serves as the level.
        dst[x] = palette[src[x] * 3];
      } else {
        std::memcpy(dst + x * 3, &palette[src[x] * 3], 3);
      }
    }
  }
  return img;
}

std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as failure, since reaching the end of the file is not an error.
  if (in.bad()) return std::nullopt;
  return data;
}

bool writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes, so checking the stream afterwards also catches a failed final write.
  out.close();
  return static_cast<bool>(out);
}

std::optional<Image> readBmpFile(const std::filesystem::path& path, std::string* error) {
  auto data = readFile(path);
  if (!data) return fail(error, "cannot open file");
  return readBmp(*data, error);
}

// Expects a consistent Image (channels 1 or 3, pixels sized width * height * channels).
std::vector<std::uint8_t> writeBmp(const Image& image) {
  const bool grey = image.channels == 1;
  const std::uint32_t bits = grey ? 8 : 24;
  const std::size_t stride = ((static_cast<std::size_t>(image.width) * bits + 31) / 32) * 4;
  const std::uint32_t paletteBytes = grey ? 256 * 4 : 0;
  // Pixel data follows the 14-byte file header, the 40-byte info header and, for grey, 256
  // four-byte palette entries: 1078 for grey, 54 for RGB.
  const std::uint32_t offBits = kFileHeader + 40 + paletteBytes;
  const std::uint32_t imageBytes = static_cast<std::uint32_t>(stride * image.height);

  std::vector<std::uint8_t> out;
  out.reserve(offBits + imageBytes);
  out.push_back('B');
  out.push_back('M');
  put32(out, offBits + imageBytes);
  put32(out, 0);
  put32(out, offBits);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(image.width));
  // A positive height makes the file bottom-up, matching the row order written below.
  put32(out, static_cast<std::uint32_t>(image.height));
  put16(out, 1);
  put16(out, bits);
  put32(out, 0);
  put32(out, imageBytes);
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  // clrUsed 256 for grey, so readBmp reads back the full palette written here.
  put32(out, grey ? 256 : 0);
  put32(out, 0);
  if (grey) {
    // Entry i is (i, i, i, 0), so readBmp finds the palette grey, returns one channel and maps
    // index i to level i.
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int k = 0; k < 3; ++k) out.push_back(static_cast<std::uint8_t>(i));
      out.push_back(0);
    }
  }
  for (int y = image.height - 1; y >= 0; --y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * image.channels;
    const std::size_t start = out.size();
    for (int x = 0; x < image.width; ++x) {
      if (grey) {
        out.push_back(src[x]);
      } else {
        out.push_back(src[x * 3 + 2]);
        out.push_back(src[x * 3 + 1]);
        out.push_back(src[x * 3]);
      }
    }
    // Zero-pads the row to stride; a 1-pixel RGB row gets one zero byte after its 3.
    out.resize(start + stride, 0);
  }
  return out;
}

bool writeBmpFile(const std::filesystem::path& path, const Image& image, std::string* error) {
  if (image.width <= 0 || image.height <= 0 || (image.channels != 1 && image.channels != 3) ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * image.channels) {
    if (error) *error = "bad image";
    return false;
  }
  if (!writeFile(path, writeBmp(image))) {
    if (error) *error = "cannot write file";
    return false;
  }
  return true;
}

}  // namespace qor::image
