// libFuzzer target: the WSQ decoder and the compressed-image record reader. The first input byte
// chooses what the rest is: 0 a raw stream, 1 a record (zero-padded to 20,480 bytes), 2 edits
// (two offset bytes and a value each) of a valid small stream, which take the fuzzer past the
// table checks into the entropy-coded data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "orminth/algorithm/CompressedImage.h"
#include "orminth/wsq/Wsq.h"

namespace {

const std::vector<std::uint8_t>& ValidStream() {
  static const std::vector<std::uint8_t> stream = [] {
    std::vector<std::uint8_t> px(64 * 48);
    for (int i = 0; i < 64 * 48; ++i) px[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 5));
    std::vector<std::uint8_t> s;
    wsq::Encode(px.data(), 64, 48, {}, s);
    return s;
  }();
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  ++data;
  --size;
  wsq::Image img;
  if (mode == 0) {
    wsq::Decode(data, size, img, std::size_t{1} << 20);
  } else if (mode == 1) {
    std::vector<unsigned char> record(ridIZA::kRecordSize, 0);
    std::memcpy(record.data(), data, size < record.size() ? size : record.size());
    std::vector<unsigned char> image(92160);
    ridIZA::DecompressRecord(record.data(), image.data());
  } else {
    std::vector<std::uint8_t> s = ValidStream();
    for (std::size_t i = 0; i + 2 < size; i += 3) s[((data[i] << 8) | data[i + 1]) % s.size()] = data[i + 2];
    wsq::Decode(s.data(), s.size(), img, std::size_t{1} << 20);
  }
  return 0;
}
