// libFuzzer target: DecodeTemplate over every format on a 512-byte buffer.
// The first input byte chooses integrity repairs: bit 0 a correct CRC-8, bit 1 a zero byte sum
// (through the unread byte 31), so that the fuzzer gets past the integrity tests into the
// readers' bodies. The following bytes fill the buffer (zero-padded, at most 512).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/support/CLogicError.h"

using namespace ridIZA;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  std::uint8_t tmpl[kTemplateSize] = {};
  std::memcpy(tmpl, data, size < sizeof tmpl ? size : sizeof tmpl);
  if (mode & 2) {
    std::int32_t length = 0;
    std::memcpy(&length, tmpl + 4, 4);
    if (length > 31 && length <= kTemplateSize) {
      tmpl[31] = 0;
      unsigned sum = 0;
      for (int i = 0; i < length; ++i) sum += tmpl[i];
      tmpl[31] = static_cast<std::uint8_t>(0u - sum);
    }
  }
  if (mode & 1) tmpl[511] = Crc8(tmpl, 511);

  FtrRecord record = MakeEmptyFtrRecord();
  try {
    if (DecodeTemplate(tmpl, &record) != 0) std::abort();
  } catch (const imgStd::CLogicError& e) {
    const int code = e.Code();
    if (code != 14 && code != 15 && code != 20 && code != 21) std::abort();
    return 0;
  }
  // Whatever was read must stay inside the record and survive the writer and the reader.
  if (record.minutiaCount > kMaxMinutiae || record.coreCount > kMaxCores || record.deltaCount > kMaxDeltas ||
      record.blockCols > kBlockGrid || record.blockRows > kBlockGrid)
    std::abort();
  std::uint8_t again[kTemplateSize];
  if (EncodeTemplate(&record, 4, 3, again) != 0) std::abort();
  FtrRecord back = MakeEmptyFtrRecord();
  try {
    DecodeTemplate(again, &back);
  } catch (const imgStd::CLogicError&) {
    std::abort();
  }
  return 0;
}
