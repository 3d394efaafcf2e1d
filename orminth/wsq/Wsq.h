// WSQ grey-scale fingerprint image codec: the 9/7 wavelet decomposition into 64
// subbands, adaptive scalar quantisation and Huffman coding of the FBI format
// (encoder number two). Self-contained: depends on the standard library only.
// Encoding and decoding are stateless; no table installed by one stream
// survives into the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wsq {

// Codec results: 0 success, negative errors.
enum Result : int {
  kOk = 0,
  kBadArgument = -1,  // missing pixels, bad size or bit rate handed to the encoder
  kTruncated = -2,    // the stream ends inside a marker segment or before EOI
  kBadMarker = -3,    // a marker that is unknown or out of place
  kBadTable = -4,     // a transform, quantisation or Huffman table that is
                      // malformed or missing
  kBadCode = -5,      // entropy-coded data holding a code or symbol that does not exist
  kBadSize = -6,      // image size of 0, too small to decompose, or above the cap
  kBadData = -7,      // coefficient data that runs past the image or stops short of it
  kNoMemory = -8,
};

const char* ResultText(int result);

struct Image {
  int width = 0;
  int height = 0;
  int ppi = -1;                      // from the stream's NIST comment, -1 when it carries none
  std::vector<std::uint8_t> pixels;  // width x height, row-major from the top row
};

// Decoder cap on width x height (the largest fingerprint records are far
// smaller).
constexpr std::size_t kMaxPixels = std::size_t{1} << 24;

int Decode(const std::uint8_t* data, std::size_t size, Image& out, std::size_t maxPixels = kMaxPixels);
// The same for a stream that must hold a frame of exactly width x height: any
// other frame header is refused (kBadSize) before anything is allocated for it.
int DecodeFrame(const std::uint8_t* data, std::size_t size, int width, int height, Image& out);

struct EncodeParams {
  int ppi = 500;
  float bitRate = 0.75f;  // target bits per pixel, > 0
  std::string comment;    // extra comment segment text, none when empty
};

// Compresses 8-bit grey pixels (width x height, row-major). The stream carries
// a NIST comment with the image parameters and the bit rate.
int Encode(const std::uint8_t* pixels, int width, int height, const EncodeParams& params,
           std::vector<std::uint8_t>& out);

}  // namespace wsq
