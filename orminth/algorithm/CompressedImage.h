// The compressed-image record: a 256 x 360 FingerImage as a WSQ stream in a
// fixed 20,480-byte record (header, big-endian stream length, stream, CRC-8 of
// everything before it, zeros), and the library's thin layer over the WSQ
// codec. Blocks handed out here are malloc'ed and released with FreeAndClear.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ridIZA {

inline constexpr int kRecordSize = 20480;
inline constexpr int kRecordStreamOffset = 22;
inline constexpr int kRecordMaxStream = 20457;  // stream plus CRC-8 fill the record
inline constexpr int kRecordImageWidth = 256;
inline constexpr int kRecordImageHeight = 360;

// Level clamped to 2..50, then 15 / level x 0.75 in double precision, as a
// float.
float WsqBitRateFromLevel(int level);

// 1 with a stream the caller owns; -1 when pixels or a store is missing; codec
// error e - 1000.
int WsqCompressImage(const unsigned char* pixels, int width, int height, int ppi, int level, unsigned char** stream,
                     int* length, float* ratio);
// 1 with pixels the caller owns (width x height bytes); -1 when the stream, the
// width or height store or the pixel store is missing; codec error e - 1000.
int WsqDecompressImage(const unsigned char* stream, int length, int* width, int* height, int* ppi,
                       unsigned char** pixels, int* pixelCount);

// Releases the block and nulls the holder; nothing for a null holder or block.
void FreeAndClear(unsigned char** holder);

using WsqCompressFn = int (*)(const unsigned char*, int, int, int, int, unsigned char**, int*, float*);

// FP_Compress: up to four attempts at level .. level + 3 until a stream fits; 1
// and the record written, or -3 with the record untouched.
int CompressToRecord(unsigned char a, unsigned char b, unsigned char c, const unsigned char* image, int level,
                     unsigned char* record, WsqCompressFn compress = WsqCompressImage);
// FP_Decompress: 1 and the image written when the stream decodes to 256 x 360,
// else -3 with the image untouched. A length field above 20,457 is refused
// without decoding.
int DecompressRecord(const unsigned char* record, unsigned char* image);

}  // namespace ridIZA
