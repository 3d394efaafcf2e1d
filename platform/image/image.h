// Raster images for the card photo and the card pictures: BMP read and write (bounds-checked),
// JPEG encoding at a given quality (libjpeg-turbo), and base64 in the standard alphabet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::image {

// Pixels row-major from the top row; `channels` 1 (grey) or 3 (R, G, B).
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// Largest side and pixel count a BMP may declare; anything larger is refused before allocating.
inline constexpr int kMaxSide = 16384;
inline constexpr std::int64_t kMaxPixels = 64LL * 1024 * 1024;

// Uncompressed 8-bit (palette) and 24-bit BMP, bottom-up or top-down. An 8-bit file whose palette
// is all grey gives a grey image, otherwise RGB. Truncated files, absurd sizes, other depths and
// compressions are refused with a reason in `error`.
std::optional<Image> readBmp(std::span<const std::uint8_t> data, std::string* error = nullptr);
std::optional<Image> readBmpFile(const std::filesystem::path& path, std::string* error = nullptr);

// Grey images as 8-bit with a grey palette, RGB images as 24-bit; bottom-up.
std::vector<std::uint8_t> writeBmp(const Image& image);
bool writeBmpFile(const std::filesystem::path& path, const Image& image, std::string* error = nullptr);

// JPEG of the image at quality 1..100 (clamped); empty with `error` set on failure.
std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality, std::string* error = nullptr);

struct JpegInfo {
  int width = 0;
  int height = 0;
};
// Width and height from a JPEG's header; nothing when the bytes are not a JPEG.
std::optional<JpegInfo> jpegInfo(std::span<const std::uint8_t> data);

std::string base64Encode(std::span<const std::uint8_t> data);
inline std::string base64Encode(std::string_view data) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
// Padded standard alphabet only; nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// Whole-file helpers; nothing when the file cannot be read.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path);
bool writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace qor::image
