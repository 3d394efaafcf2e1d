// The security module, M1 card, buzzer and voice routes. Each holds the reader lock for its whole
// run and reads the reader port once, so its open, call and close concern the same port even
// when discovery changes it meanwhile.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "service/Messages.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/WaitClock.h"
#include "service/parse.h"

namespace qor {
namespace {

using namespace std::chrono_literals;

// The routes' numbers: one optional sign, then digits in `base`.
template <typename T>
std::optional<T> parseSigned(std::string_view s, int base) {
  // Sign::optional lets a leading sign through; base 16 is used only for selfDefSound.
  return parseInteger<T>(s, Sign::optional, base);
}

std::optional<int> parseInt32(std::string_view s) { return parseSigned<int>(s, 10); }

// Key and block texts must be hexadecimal ASCII throughout; anything else is refused before the
// reader is called.
bool isHexText(std::string_view s) {
  // An empty text passes this check; hexBytes then refuses it by length.
  for (const char ch : s) {
    if (hexDigit(ch) < 0) return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view s, std::size_t atLeast) {
  if (!isHexText(s)) return std::nullopt;
  auto bytes = HexToBye(s);
  // atLeast is 6 for a key and 16 for a block; more bytes than that are accepted.
  if (bytes.size() < atLeast) return std::nullopt;
  return bytes;
}

std::string hex8(std::uint32_t v) {
  char buf[16];
  // Eight upper-case hex digits, zero padded: 0xAB gives 000000AB.
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string upper(std::string s) {
  for (char& ch : s) {
    // Only ASCII letters change, which is enough for hex text.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

template <typename Record>
void badParameter(Record& r) {
  // Shared by the M1 routes when a parameter does not parse: RetCode -1 with an error text and no
  // message.
  r.RetCode = "-1";
  r.RetMssage.clear();
  r.ErrMsg = "参数错误";
}

struct VoicePrompt {
  std::string_view sound;
  int code;
};
// Maps a prompt name from the sound parameter to the code passed to Qor_SendSound.
constexpr VoicePrompt kVoicePrompts[] = {
    {"右手拇指", 11}, {"右手食指", 12}, {"右手中指", 13},   {"右手环指", 14}, {"右手小指", 15}, {"左手拇指", 16},
    {"左手食指", 17}, {"左手中指", 18}, {"左手环指", 19},   {"左手小指", 20}, {"采集成功", 32}, {"采集错误", 33},
    {"核验完成", 34}, {"核验错误", 35}, {"请重新采集", 36}, {"读卡成功", 37}, {"读卡错误", 39},
};

void QorGetSAMID(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const int port = m_iPort.load();
  int status;
  // The maker's port opens and reads through the maker API, and other ports through the sdtapi
  // wrappers; ClosePort dispatches on the port in both cases.
  if (port == kMakerPort) {
    status = Qor_OpenPort(kMakerPort);
    if (status == 0x90) status = Qor_GetSAMID(port);
  } else {
    status = OpenPort(port);
    if (status == 0x90) status = GetSAMID(port);
  }
  RetMsg msg;
  if (status == 0x90) {
    // Success reports RetCode 0 and the identifier text that readSamId left in RSAMID.
    msg.RetCode = "0";
    msg.RetMssage = RSAMID;
  } else {
    msg.RetCode = hexStatus(status);
    msg.RetMssage = GetErrorMag(status);
  }
  ClosePort(port);
  returnWebCall(callback, ie, c, msg);
}

void QorGetSAMStatus(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const int port = m_iPort.load();
  int status = OpenPort(port);
  // GetSAMStatus has no maker branch, so this asks sdtapi even on kMakerPort.
  if (status == 0x90) status = GetSAMStatus(port);
  RetMsg msg;
  // RetCode stays in hex even on success, for example 0x90.
  msg.RetCode = hexStatus(status);
  msg.RetMssage = status == 0x90 ? std::string("SAM状态正常") : GetErrorMag(status);
  ClosePort(port);
  returnWebCall(callback, ie, c, msg);
}

void M1Reset(http::Context& c) {
  // Started before the lock, as in QorReadMsg, so time spent in the queue counts.
  const WaitClock arrival;
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  std::int64_t seconds = parseSigned<std::int64_t>(c.query("waitTime"), 10).value_or(0);
  // Values outside 1..60, or unparsable ones, give 0.
  if (seconds <= 0 || seconds > 60) seconds = 0;
  const std::chrono::seconds waitTime(seconds);

  // Read once, so every retry uses the same port.
  const int port = m_iPort.load();
  RetM1Msg msg;
  M1ResetResult r;
  for (;;) {
    // Reset on each pass so nothing from a failed try leaks into the reply.
    msg = RetM1Msg{};
    r = Qor_M1Reaet(port);
    if (r.status == 0) break;
    if (arrival.isUp(waitTime)) break;
    std::this_thread::sleep_for(50ms);
  }
  msg.RetCode = std::to_string(r.status);
  if (r.status == 0) {
    msg.RetMssage = "寻卡成功";
    msg.Size = std::to_string(r.size);
    msg.CardSn1 = hex8(r.serial);
    // CardSn2 is the serial with its four bytes reversed: 0x11223344 gives CardSn1 11223344 and
    // CardSn2 44332211.
    msg.CardSn2 =
        hex8(((r.serial & 0xFFu) << 24) | ((r.serial & 0xFF00u) << 8) | ((r.serial >> 8) & 0xFF00u) | (r.serial >> 24));
  } else {
    msg.RetMssage = "寻卡失败";
  }
  returnWebCall(callback, ie, c, msg);
}

void M1AuthenKey(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const auto keyType = parseInt32(c.query("KeyType"));
  const auto blockNo = parseInt32(c.query("BlockNo"));
  // Key must be all hex and give at least 6 bytes, for example 12 hex digits.
  const auto key = hexBytes(c.query("Key"), 6);
  RetMsg msg;
  // Any missing or malformed parameter skips the reader call.
  if (!keyType || !blockNo || !key) {
    badParameter(msg);
  } else {
    const int status = Qor_M1AuthenKey(m_iPort.load(), *keyType, *blockNo, key->data());
    msg.RetCode = std::to_string(status);
    msg.RetMssage = status == 0 ? "验证成功" : "验证失败";
  }
  returnWebCall(callback, ie, c, msg);
}

void M1ReadBlock(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const auto blockNo = parseInt32(c.query("BlockNo"));
  RetM1Msg msg;
  if (!blockNo) {
    badParameter(msg);
  } else {
    const M1BlockResult r = Qor_M1ReadBlock(m_iPort.load(), *blockNo);
    msg.RetCode = std::to_string(r.status);
    if (r.status == 0) {
      msg.RetMssage = "读块成功";
      // The block bytes are returned as upper-case hex.
      msg.Data = upper(ByteToHex(r.block));
    } else {
      msg.RetMssage = "读块失败";
    }
  }
  returnWebCall(callback, ie, c, msg);
}

void M1WriteBlock(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const auto blockNo = parseInt32(c.query("BlockNo"));
  // Data needs at least 16 bytes, that is, 32 hex digits.
  const auto data = hexBytes(c.query("Data"), 16);
  RetMsg msg;
  if (!blockNo || !data) {
    badParameter(msg);
  } else {
    const int status = Qor_M1WriteBlock(m_iPort.load(), *blockNo, data->data());
    msg.RetCode = std::to_string(status);
    msg.RetMssage = status == 0 ? "写卡成功" : "写卡失败";
  }
  returnWebCall(callback, ie, c, msg);
}

void M1Halt(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  RetMsg msg;
  msg.RetCode = std::to_string(Qor_M1Halt(m_iPort.load()));
  // The message text does not depend on the status that Qor_M1Halt returned.
  msg.RetMssage = "停卡成功";
  returnWebCall(callback, ie, c, msg);
}

void Beep(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  int t = parseInt32(c.query("BeepTime")).value_or(0);
  // A missing, unparsable, zero or negative BeepTime gives 1000.
  if (t <= 0) t = 1000;
  RetMsg msg;
  msg.RetCode = std::to_string(Qor_Beep(t));
  returnWebCall(callback, ie, c, msg);
}

void QorPlaySound(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  RetMsg msg;
  // Preset so that it stays when neither selfDefSound nor sound matches.
  msg.ErrMsg = "sound值错误";
  const std::string selfDef = c.query("selfDefSound");
  // selfDefSound is read as hexadecimal and must be positive, so 1f sends code 31; 0 or a non-hex
  // text falls through to sound.
  if (const auto code = parseSigned<int>(selfDef, 16); !selfDef.empty() && code && *code > 0) {
    msg.RetCode = std::to_string(Qor_SendSound(*code));
    msg.ErrMsg.clear();
    returnWebCall(callback, ie, c, msg);
    return;
  }
  // -1 is the RetCode when sound names no prompt.
  int status = -1;
  const std::string sound = c.query("sound");
  for (const auto& p : kVoicePrompts) {
    if (p.sound == sound) {
      status = Qor_SendSound(p.code);
      msg.ErrMsg.clear();
      break;
    }
  }
  msg.RetCode = std::to_string(status);
  returnWebCall(callback, ie, c, msg);
}

}  // namespace

Routes deviceRoutes() {
  return {.get = {
              {"/api/GetSAMID", QorGetSAMID},          //
              {"/api/GetSAMStatus", QorGetSAMStatus},  //
              {"/api/M1Reset", M1Reset},               //
              {"/api/M1AuthenKey", M1AuthenKey},       //
              {"/api/M1ReadBlock", M1ReadBlock},       //
              {"/api/M1WriteBlock", M1WriteBlock},     //
              {"/api/M1Halt", M1Halt},                 //
              {"/api/Beep", Beep},                     //
              {"/api/playSound", QorPlaySound},        //
          }};
}

}  // namespace qor
