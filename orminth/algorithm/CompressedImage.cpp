/*
 * Wraps the WSQ codec and packs a fixed-size compressed-image record. WsqCompressImage and
 * DecompressTo turn the codec's vectors into malloc'ed blocks the caller releases with
 * FreeAndClear, and shift codec error codes down by 1000. CompressToRecord drives a compressor,
 * builds the record in a scratch block and copies it out only when complete. DecompressRecord
 * decodes the stream against the fixed 256 x 360 frame.
 */
#include "orminth/algorithm/CompressedImage.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/wsq/Wsq.h"

namespace ridIZA {

namespace {
// kDone and kMissing are the codec wrappers' success and missing-pointer results; kFailed is the
// only failure the record functions return.
constexpr int kDone = 1;
constexpr int kFailed = -3;
constexpr int kMissing = -1;
// A codec error e is returned as e - 1000, so any codec code from 0 to 999 comes out negative.
constexpr int kCodecBase = 1000;
constexpr int kAttempts = 4;
}  // namespace

// A higher level gives a lower bit rate: level 10 gives 15 / 10 x 0.75 = 1.125, level 1 is clamped
// to 2 and gives 5.625, and level 99 is clamped to 50 and gives 0.225.
float WsqBitRateFromLevel(int level) {
  if (level < 2) level = 2;
  if (level > 50) level = 50;
  return static_cast<float>(15.0 / level * 0.75);
}

int WsqCompressImage(const unsigned char* pixels, int width, int height, int ppi, int level, unsigned char** stream,
                     int* length, float* ratio) {
  // The outputs are cleared only after the pointer check, so a missing store leaves the others as
  // they were.
  if (!pixels || !stream || !length) return kMissing;
  *stream = nullptr;
  *length = 0;
  wsq::EncodeParams params;
  params.ppi = ppi;
  params.bitRate = WsqBitRateFromLevel(level);
  std::vector<std::uint8_t> out;
  const int rc = wsq::Encode(pixels, width, height, params, out);
  if (rc != wsq::kOk) return rc - kCodecBase;
  // The vector's bytes are copied into a malloc'ed block so that the caller can own it and release
  // it with FreeAndClear.
  auto* block = static_cast<unsigned char*>(std::malloc(out.size()));
  if (!block) return wsq::kNoMemory - kCodecBase;
  std::memcpy(block, out.data(), out.size());
  *stream = block;
  *length = static_cast<int>(out.size());
  // Raw bytes over stream bytes: a 256 x 360 image (92,160 bytes) coded in 9,216 bytes gives a
  // ratio of 10.
  if (ratio) *ratio = static_cast<float>(width) * static_cast<float>(height) / static_cast<float>(out.size());
  return kDone;
}

namespace {

// Decodes into a block the caller owns; with a frame size given, a stream of
// another size is refused before anything is allocated for its pixels.
int DecompressTo(const unsigned char* stream, int length, int frameWidth, int frameHeight, int* width, int* height,
                 int* ppi, unsigned char** pixels, int* pixelCount) {
  if (!stream || !width || !height || !pixels) return kMissing;
  *pixels = nullptr;
  // A negative length is refused here, before it is converted to size_t, where it would become a
  // huge count.
  if (length < 0) return wsq::kBadArgument - kCodecBase;
  wsq::Image img;
  const std::size_t n = static_cast<std::size_t>(length);
  // With a frame size given, DecodeFrame holds the stream to that size; without one, any size
  // decodes.
  const int rc =
      frameWidth > 0 ? wsq::DecodeFrame(stream, n, frameWidth, frameHeight, img) : wsq::Decode(stream, n, img);
  if (rc != wsq::kOk) return rc - kCodecBase;
  auto* block = static_cast<unsigned char*>(std::malloc(img.pixels.size()));
  if (!block) return wsq::kNoMemory - kCodecBase;
  std::memcpy(block, img.pixels.data(), img.pixels.size());
  *pixels = block;
  *width = img.width;
  *height = img.height;
  if (ppi) *ppi = img.ppi;
  if (pixelCount) *pixelCount = img.width * img.height;
  return kDone;
}

}  // namespace

int WsqDecompressImage(const unsigned char* stream, int length, int* width, int* height, int* ppi,
                       unsigned char** pixels, int* pixelCount) {
  return DecompressTo(stream, length, 0, 0, width, height, ppi, pixels, pixelCount);
}

void FreeAndClear(unsigned char** holder) {
  if (!holder || !*holder) return;
  std::free(*holder);
  *holder = nullptr;
}

int CompressToRecord(unsigned char a, unsigned char b, unsigned char c, const unsigned char* image, int level,
                     unsigned char* record, WsqCompressFn compress) {
  if (!image || !record || !compress) return kFailed;
  unsigned char* stream = nullptr;
  int length = 0;
  // Each retry raises the level by one and so lowers the bit rate. For example, level 10 tries 10,
  // 11, 12 and 13. A stream too long for the record is freed and retried, while a compressor error
  // ends at once.
  for (int i = 0;; ++i) {
    if (i == kAttempts) return kFailed;
    float ratio = 0.0f;
    if (compress(image, kRecordImageWidth, kRecordImageHeight, 500, level + i, &stream, &length, &ratio) != kDone) {
      FreeAndClear(&stream);
      return kFailed;
    }
    if (stream && length >= 0 && length <= kRecordMaxStream) break;
    FreeAndClear(&stream);
  }
  // The record is assembled in a scratch block, so the caller's record stays untouched on every
  // failure path.
  unsigned char* built = static_cast<unsigned char*>(std::calloc(kRecordSize, 1));
  if (!built) {
    FreeAndClear(&stream);
    return kFailed;
  }
  // Bytes 0, 1 and 3 are fixed and a, b, c go to bytes 2, 4 and 5; bytes 6 to 19 stay zero from
  // calloc.
  built[0] = 0x59;
  built[1] = 0x01;
  built[2] = a;
  built[3] = 0x07;
  built[4] = b;
  built[5] = c;
  // The length is stored big-endian: 9,000 is written as 0x23, 0x28.
  built[20] = static_cast<unsigned char>(length >> 8);
  built[21] = static_cast<unsigned char>(length & 0xFF);
  if (length > 0) std::memcpy(built + kRecordStreamOffset, stream, static_cast<std::size_t>(length));
  FreeAndClear(&stream);
  // The CRC-8 follows the stream directly and covers the header and the stream. At the maximum
  // length of 20,457, it lands at byte 20,479, the record's last byte.
  built[kRecordStreamOffset + length] = Crc8(built, static_cast<std::size_t>(kRecordStreamOffset + length));
  std::memcpy(record, built, kRecordSize);
  FreeAndClear(&built);
  return kDone;
}

int DecompressRecord(const unsigned char* record, unsigned char* image) {
  if (!record || !image) return kFailed;
  // The length is read big-endian, so it can be as large as 65,535 before the check below.
  const int length = record[20] * 256 + record[21];
  // A longer stream would leave no room for its CRC-8 and could only come from
  // a foreign or damaged record.
  if (length > kRecordMaxStream) return kFailed;
  int width = 0, height = 0, ppi = 0, count = 0;
  unsigned char* pixels = nullptr;
  // The frame header is checked before the pixels are allocated, so a crafted
  // record cannot make the reader decode a large image only to refuse it.
  const int rc = DecompressTo(record + kRecordStreamOffset, length, kRecordImageWidth, kRecordImageHeight, &width,
                              &height, &ppi, &pixels, &count);
  // Width and height are checked again after decoding, and the image is written only in the
  // success case.
  if (rc == kDone && pixels && width == kRecordImageWidth && height == kRecordImageHeight) {
    std::memcpy(image, pixels, static_cast<std::size_t>(kRecordImageWidth) * kRecordImageHeight);
    FreeAndClear(&pixels);
    return kDone;
  }
  FreeAndClear(&pixels);
  return kFailed;
}

}  // namespace ridIZA
