// The TKV_ exports over the one process-wide reader link.
#include "trevalin/Trevalin.h"

#include <cstring>
#include <memory>

#include "trevalin/IdCardRecord.h"
#include "trevalin/ReaderLink.h"

namespace {

// The library's application object; it does no work of its own.
class CTrevalinApp {
 public:
  bool InitLibraryInstance() { return true; }
};

// theApp is built during static initialisation. InitLibraryInstance always returns true, and the
// bool exists only so the call runs when the library loads.
CTrevalinApp theApp;
[[maybe_unused]] const bool theAppStarted = theApp.InitLibraryInstance();

trevalin::ReaderLink& link() {
  // Both objects are built on the first call. Statics are destroyed in reverse order, so the
  // device outlives the link that holds a reference to it.
  static const std::unique_ptr<trevalin::SerialDevice> device = trevalin::MakeSerialPortDevice();
  static trevalin::ReaderLink instance(*device);
  return instance;
}

// Keeps bits 0 to 7, so 0x105 becomes 5 and 0x7FF becomes 0xFF.
std::uint8_t low(int word) { return static_cast<std::uint8_t>(word & 0xFF); }

unsigned char boolean(bool b) { return b ? 1 : 0; }

// What a type-3 lookup gives for a found identity card: fixed GBK text, no terminator.
constexpr unsigned char kIdCardMarker[6] = {0xC9, 0xED, 0xB7, 0xDD, 0xD6, 0xA4};  // 身份证 in GBK
// This block number selects the identity-card record read rather than a card block.
constexpr std::uint8_t kIdCardBlock = 0xFF;
// Equals kIdCardReadRecordSize. It is returned instead of the size of the host record that was
// written.
constexpr int kIdCardResult = 531;

// The card kinds of TKV_LookupCard.
enum CardType : std::uint8_t { kM1Card = 1, kClass2Card = 2, kIdCard = 3, kClass3Card = 4 };

using trevalin::ReaderLink;

}  // namespace

// Each export fails (0) rather than let an exception out.
QOR_API unsigned char QOR_CALL TKV_Authenticate(int a, int b) try {
  return boolean(link().Authenticate(low(a), low(b)));
} catch (...) {
  return 0;
}

QOR_API int QOR_CALL TKV_Beep2(int n) try { return link().Beep(low(n)) ? 1 : 0; } catch (...) {
  return 0;
}

QOR_API unsigned char QOR_CALL TKV_Close(int) try {
  link().Close();
  return 1;
} catch (...) {
  return 0;
}

QOR_API unsigned char QOR_CALL TKV_GT_Halt(void) try { return boolean(link().Halt()); } catch (...) {
  return 0;
}

QOR_API unsigned char QOR_CALL TKV_GT_Reset(void) try { return boolean(link().Reset()); } catch (...) {
  return 0;
}

QOR_API unsigned char QOR_CALL TKV_Init(int port, int baud) try {
  return boolean(link().Init(port, baud));
} catch (...) {
  return 0;
}

QOR_API int QOR_CALL TKV_Led(int on) try { return link().Led(low(on) != 0) ? 1 : 0; } catch (...) {
  return 0;
}

QOR_API unsigned char QOR_CALL TKV_LoadKey(int a, int b, const unsigned char* key) try {
  // A null key fails before the link is touched.
  if (key == nullptr) return 0;
  return boolean(link().LoadKey(low(a), low(b), key));
} catch (...) {
  return 0;
}

QOR_API unsigned char QOR_CALL TKV_LookupCard(int type, unsigned char* out, unsigned char* length) try {
  if (out == nullptr || length == nullptr) return 0;
  // Sized for the largest find result (8 bytes); the M1 find fills 4 of them and the marker 6.
  std::uint8_t data[ReaderLink::kCardIdBytes] = {};
  std::size_t n = 0;
  // Type 0x105 has low byte 5, which is not a known type, so it falls to default.
  switch (low(type)) {
    case kM1Card:
      if (link().FindM1Card(data) != 0) return 0;
      n = ReaderLink::kM1SerialBytes;
      break;
    case kClass2Card:
      if (link().FindClass2Card(data) != 0) return 0;
      n = ReaderLink::kCardIdBytes;
      break;
    case kIdCard:
      // Only the presence of the card is checked; the fixed marker takes the place of an
      // identifier.
      if (link().FindIdCard() != 0) return 0;
      std::memcpy(data, kIdCardMarker, sizeof kIdCardMarker);
      n = sizeof kIdCardMarker;
      break;
    case kClass3Card:
      if (link().FindClass3Card(data) != 0) return 0;
      n = ReaderLink::kCardIdBytes;
      break;
    default: return 0;
  }
  // Only n bytes reach out. Every failure returns earlier, so out and length stay untouched.
  std::memcpy(out, data, n);
  *length = static_cast<unsigned char>(n);
  return 1;
} catch (...) {
  return 0;
}

QOR_API int QOR_CALL TKV_ReadMefire(int block, void* out) try {
  if (out == nullptr) return 0;
  // Any block whose low byte is 0xFF goes here, 0x7FF included.
  if (low(block) == kIdCardBlock) {
    std::uint8_t read[trevalin::kIdCardReadRecordSize];
    // The read goes into a local buffer, so a failed read leaves the host's buffer alone.
    if (link().ReadIdCardRecord(read) != 0) return 0;
    std::uint8_t host[trevalin::kIdCardHostRecordSize];
    // Converts the 531-byte read record into the host layout of kIdCardHostRecordSize bytes.
    trevalin::BuildHostRecord(read, host);
    std::memcpy(out, host, sizeof host);
    // The count the reader's hosts expect, although the whole host record was written.
    return kIdCardResult;
  }
  std::uint8_t data[ReaderLink::kBlockBytes];
  // Out is copied only after a good read, and the result is the 16 bytes written.
  if (!link().ReadBlock(low(block), data)) return 0;
  std::memcpy(out, data, sizeof data);
  return sizeof data;
} catch (...) {
  return 0;
}

QOR_API int QOR_CALL TKV_ReadSAMID(void* out) try {
  if (out == nullptr) return 0;
  // Passes ReadSamId's 1 or 0 straight through.
  return link().ReadSamId(out);
} catch (...) {
  return 0;
}

QOR_API unsigned char QOR_CALL TKV_WriteMefire(int block, const unsigned char* data) try {
  if (data == nullptr) return 0;
  return boolean(link().WriteBlock(low(block), data));
} catch (...) {
  return 0;
}
