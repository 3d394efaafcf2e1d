// libFuzzer target: the payload and packet decoders take any bytes without a fault, and what
// they accept encodes back to something they accept again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/socketio/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::sio;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto text = decodeTextPayload(in)) {
    if (!text->empty() && !decodeTextPayload(encodeTextPayload(*text))) __builtin_trap();
  }
  if (auto b = decodeBinaryPayload(in)) {
    if (!b->empty() && !decodeBinaryPayload(encodeBinaryPayload(*b))) __builtin_trap();
  }
  if (auto p = decodeSio(in)) {
    std::vector<std::string> parts(p->attachments, "x");
    attachBinaries(*p, parts);
    (void)encodeSio(*p);
  }
  (void)jsonpPayload(in);
  (void)jsonpWrap("1", in);
  return 0;
}
