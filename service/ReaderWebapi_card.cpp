// The card read routes: /api/ReadMsg, /api/SetPort and the retired /api/GetImage.
#include <cstdio>
#include <chrono>
#include <optional>
#include <thread>

#include "service/Messages.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/WaitClock.h"
#include "service/parse.h"

namespace qor {

// Any parse failure or out-of-range value gives the fallback; for example, PhotoQuality=0 and
// PhotoQuality=abc both give 100.
int intInRange(std::string_view s, int lo, int hi, int fallback) {
  const auto v = parseInteger<int>(s);
  return v && *v >= lo && *v <= hi ? *v : fallback;
}

std::string hexStatus(int v) {
  char buf[24];
  if (v < 0) {
    // Negated as long long so that INT_MIN gives 0x-80000000 without overflow; -5 gives 0x-5, and
    // 144 gives 0x90.
    std::snprintf(buf, sizeof buf, "0x-%llx", -static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  }
  return buf;
}

namespace {

using namespace std::chrono_literals;

void QorReadMsg(http::Context& c) {
  // Started before the lock, so time spent waiting in line counts toward waitTime, which is 0 when
  // it is missing or outside 1..60.
  const WaitClock arrival;
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const bool cardImg = c.query("cardImg") == "1";
  const bool fp = c.query("Fp") == "1" || c.query("fp") == "1";
  const bool noPhoto = c.query("NoPhoto") == "1";
  const bool readOnce = c.query("readOnce") == "1";
  const int quality = intInRange(c.query("PhotoQuality"), 1, 100, 100);
  const std::chrono::seconds waitTime(intInRange(c.query("waitTime"), 1, 60, 0));

  for (;;) {
    // The port is read once per attempt: discovery may change it at any time.
    const int port = m_iPort.load();
    RetCardMsg ret;
    std::string code = "-1";
    int result = OpenPort(port);
    if (result == 0x90) {
      const int found = StartFindIDCard(port);
      // With readOnce, a failed find ends the attempt with code -2 and the find status. Without
      // readOnce, the find result is ignored and the read is tried anyway.
      if (readOnce && found != 0 && found != 0x9f) {
        code = "-2";
        result = found;
      } else {
        // 25 ms pauses separate find, select and read. The select status is not checked; the
        // read's status decides the outcome.
        std::this_thread::sleep_for(25ms);
        SelectIDCard(port);
        std::this_thread::sleep_for(25ms);
        result = fp ? ReadBaseFpMsg(port) : ReadBaseMsg(port);
      }
    }
    if (result == 0x90) {
      // CardType comes from decodeMsg: 0 is the identity card, 1 the foreigner card, and 2 the
      // permit, whose back image depends on whether the card number starts with 81 or 82.
      if (cardImg) {
        if (RCardMsg.CardType == "0") {
          RCardMsg.FrontImg = getIDFrontImg();
          RCardMsg.BackImg = getIDBackImg();
        } else if (RCardMsg.CardType == "1") {
          RCardMsg.FrontImg = getForeignerIDFrontImage();
          RCardMsg.BackImg = getForeignerIDBackImage();
        } else {
          RCardMsg.FrontImg = getIDHMTFrontImg();
          const std::string& no = RCardMsg.CardNo;
          const bool hongKongMacao = no.size() >= 2 && (no.starts_with("81") || no.starts_with("82"));
          RCardMsg.BackImg = hongKongMacao ? getIDHMBackImg() : getIDTwBackImg();
        }
      }
      // -10 marks a skipped photo; hexStatus turns it into 0x-a, so RetCode reads, for example,
      // "0x90 0x-a".
      const int photo = noPhoto ? -10 : GetPhoto(quality);
      RCardMsg.Code = std::string(1, '0');  // not a literal: a false -Wrestrict of GCC 12 at -O3
      std::string retcode = hexStatus(result);
      retcode += ' ';
      retcode += hexStatus(photo);
      RCardMsg.RetCode = std::move(retcode);
      RCardMsg.ErrMsg.clear();
      RCardMsg.RetMssage = GetErrorMag(0x90) + "||" + photoResultText(photo);
      // The port is closed before replying on both the success and failure paths.
      ClosePort(port);
      returnWebCall(callback, ie, c, RCardMsg);
      return;
    }
    ret.Code = code;
    ret.RetCode = hexStatus(result);
    ret.RetMssage = GetErrorMag(result);
    ClosePort(port);
    // Otherwise the loop retries after 50 ms, reading the port afresh.
    if (arrival.isUp(waitTime)) {
      returnWebCall(callback, ie, c, ret);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void QorSetPort(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const int port = parseInteger<int>(c.query("port")).value_or(0);
  RetMsg msg;
  // A missing or unparsable port parses to 0 and is refused; the reply then names the port still
  // in use.
  if ((port >= 1 && port <= 16) || (port >= 1001 && port <= 1016) || port == kMakerPort) {
    m_iPort = port;
    msg.RetCode = "0x00";
    msg.RetMssage = GetErrorMag(0) + "端口设置为:" + std::to_string(port);
  } else {
    msg.RetCode = "0x01";
    msg.RetMssage = GetErrorMag(1) + "端口设置失败，仍然使用端口:" + std::to_string(m_iPort.load());
  }
  returnWebCall(callback, ie, c, msg);
}

// Takes no lock and runs inline; it only returns a fixed notice in RetCode.
void getImage(http::Context& c) {
  auto [callback, ie] = parseParam(c);
  RetImageMsg msg;
  msg.RetCode = "此接口已弃用，请使用/api/ReadMsg?cardImg=1来获取图像";
  returnWebCall(callback, ie, c, msg);
}

}  // namespace

Routes cardRoutes() {
  // Routes that never wait for the reader run on their connection's own thread.
  return {.get = {
              {"/api/ReadMsg", QorReadMsg},                    //
              {"/api/GetImage", getImage, http::Run::Inline},  //
              {"/api/SetPort", QorSetPort},                    //
          }};
}

}  // namespace qor
