/*
 * Encodes an Image to JPEG and reads a JPEG's dimensions through the TurboJPEG API, creating and
 * destroying a compressor or decompressor handle in each call.
 */
#include <turbojpeg.h>

#include <algorithm>

#include "platform/image/image.h"

namespace qor::image {

std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality, std::string* error) {
  if (image.width <= 0 || image.height <= 0 || (image.channels != 1 && image.channels != 3) ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * image.channels) {
    if (error) *error = "bad image";
    return {};
  }
  tjhandle tj = tjInitCompress();
  if (!tj) {
    if (error) *error = tjGetErrorStr();
    return {};
  }
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const bool grey = image.channels == 1;
  // Pitch 0 means rows are tightly packed at width * channels; grey uses TJSAMP_GRAY and colour
  // uses 4:2:0 chroma subsampling; TurboJPEG allocates buf and sets len.
  const int rc = tjCompress2(tj, image.pixels.data(), image.width, 0, image.height, grey ? TJPF_GRAY : TJPF_RGB, &buf,
                             &len, grey ? TJSAMP_GRAY : TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
  std::vector<std::uint8_t> out;
  if (rc == 0) {
    out.assign(buf, buf + len);
  } else if (error) {
    *error = tjGetErrorStr2(tj);
  }
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::optional<JpegInfo> jpegInfo(std::span<const std::uint8_t> data) {
  // The start-of-image marker FF D8 is checked before the library is called.
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  int w = 0, h = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &sub, &cs);
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return JpegInfo{w, h};
}

}  // namespace qor::image
