// The version and fingerprint routes: /api/Version, /api/InitFP, /api/GetFPData, /api/GetFPMatch,
// /api/CloseFP.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/image/image.h"
#include "service/Messages.h"
#include "service/Orminth_Dll.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/Version.h"
#include "service/WaitClock.h"

namespace qor {

// The pause in milliseconds between two capture attempts of captureLoop.
int waitTimeInterval = 100;

// Parses a float that may start with one '+'. Empty text, a bare "+", unparsable text or trailing
// characters give 0.6; for example "+0.75" gives 0.75 and "0.7x" gives 0.6.
float thresholdParam(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  float v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0.6f;
  return v;
}

namespace {

// Compared as text with the capture message: a capture that reports it is retried like a
// low-scoring print.
constexpr const char* kCaptureFailed = "采集指纹失败";

struct CaptureParams {
  int waitScanScore = 10;
  std::chrono::seconds waitTime{0};
};

// Reads waitScanScore and waitTime through intInRange with the bounds 1–100 and 1–60 and the
// fallbacks 10 and 0. A waitTime of 0 allows exactly one attempt.
CaptureParams captureParams(http::Context& c) {
  return {intInRange(c.query("waitScanScore"), 1, 100, 10),
          std::chrono::seconds(intInRange(c.query("waitTime"), 1, 60, 0))};
}

// Attempts until a good enough print, another outcome or the time is up; the last attempt.
FpCapture captureLoop(const WaitClock& arrival, const CaptureParams& p) {
  for (;;) {
    // Stays the unbound result if the worker never runs the lambda.
    FpCapture c{kFpUnbound, 0, GetErrorMag(kFpUnbound)};
    runOnFpWorker([&] { c = GetFpData(1); });
    // Retries a print whose score is below waitScanScore (for example 8 against 10, but not 10) or
    // a failed capture.
    const bool again = (c.ret == 1 && c.score < p.waitScanScore) || c.msg == kCaptureFailed;
    // The time is checked only after an attempt, so at least one attempt always runs.
    if (!again || arrival.isUp(p.waitTime)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(waitTimeInterval));
  }
}

void GetQorVersion(http::Context& c) {
  auto [callback, ie] = parseParam(c);
  RetMsg msg;
  msg.RetCode = "0";
  msg.RetMssage = qorVersion;
  returnWebCall(callback, ie, c, msg);
}

void InitFP(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  FpResult r{kFpUnbound, GetErrorMag(kFpUnbound)};
  runOnFpWorker([&] { r = InitFp(); });
  FpMsg msg;
  msg.RetCode = std::to_string(r.code);
  msg.RetMssage = r.msg;
  returnWebCall(callback, ie, c, msg);
}

void CloseFP(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  runOnFpWorker(CloseFp);
  FpMsg msg;
  msg.RetCode = "0";
  msg.RetMssage = "关闭指纹仪成功";
  returnWebCall(callback, ie, c, msg);
}

void GetFPData(http::Context& c) {
  // Made before the lock, so time spent waiting for the reader counts against waitTime.
  const WaitClock arrival;
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const FpCapture cap = captureLoop(arrival, captureParams(c));
  FpMsg msg;
  msg.RetCode = std::to_string(cap.ret);
  msg.RetMssage = cap.msg;
  msg.Score = std::to_string(cap.score);
  // The image and the feature are filled only for a captured print; the raw data is converted
  // before the BMP is built from imgUint8Buf.
  if (cap.ret == 1) {
    convertBytes2Uint8s(fpDataRaw.data(), fpDataRaw.size());
    msg.FpBmpImg = image::base64Encode(fpBmpFile(imgUint8Buf.data()));
    msg.FpFeature = ByteToHex(fpFeature);
  }
  returnWebCall(callback, ie, c, msg);
}

void Fp_match(http::Context& c) {
  const WaitClock arrival;
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);
  const CaptureParams params = captureParams(c);
  const float threshold = thresholdParam(c.query("threshold"));
  const std::string feature = c.query("FpFeature");
  FpMatchMsg msg;
  if (feature.empty()) {
    msg.RetCode = "-1";
    msg.RetMssage = "参数错误，需要传入指纹特征值FpFeature";
    returnWebCall(callback, ie, c, msg);
    return;
  }
  const std::vector<std::uint8_t> card = HexToBye(feature);
  // 512 bytes hold one template; 1024 hold two of 512 each.
  if (card.size() != 512 && card.size() != 1024) {
    msg.RetCode = "-1";
    msg.RetMssage = "参数错误，需要传入指纹特征值FpFeature长度需为512或1024字节";
    returnWebCall(callback, ie, c, msg);
    return;
  }
  const FpCapture cap = captureLoop(arrival, params);
  // Other failures answer with ScanScore 0. A failed capture falls through, so it still reports
  // its score.
  if (cap.ret != 1 && cap.msg != kCaptureFailed) {
    msg.RetCode = std::to_string(cap.ret);
    msg.RetMssage = cap.msg;
    msg.ScanScore = "0";
    returnWebCall(callback, ie, c, msg);
    return;
  }
  msg.ScanScore = std::to_string(cap.score);
  msg.Score = "0.0";
  msg.RetCode = std::to_string(cap.ret);
  if (cap.ret != 1) {
    msg.RetMssage = cap.msg;
    returnWebCall(callback, ie, c, msg);
    return;
  }

  const bool two = card.size() == 1024;
  FpSimilarity m1{kFpUnbound, 0}, m2{1, 0};
  runOnFpWorker([&] {
    m1 = FP_FeatureMatch(fpFeature.data(), card.data());
    if (two) m2 = FP_FeatureMatch(fpFeature.data(), card.data() + 512);
  });
  // With two templates, the first match's error is ignored: the result code and error text come
  // from the second match only.
  std::string text = m1.result == 1 || two ? "核验失败" : GetErrorMag(m1.result);
  int r = m1.result;
  if (two) {
    if (m2.result != 1) text = GetErrorMag(m2.result);
    r = m2.result;
  } else {
    // A zero similarity lets the choice below always pick the first template.
    m2.similarity = 0.0f;
  }
  if (r == 1) {
    // On equal similarities the first template wins.
    const bool first = m1.similarity >= m2.similarity;
    const float best = first ? m1.similarity : m2.similarity;
    char score[64];
    std::snprintf(score, sizeof score, "%f", static_cast<double>(best));
    msg.Score = score;
    // The similarity must exceed the threshold; with the default 0.6, a similarity of exactly 0.6
    // fails.
    if (best > threshold) {
      // The finger is read from byte 5 of the matched template, at offset 512 for the second one.
      msg.Finger = fingerName(card[(first ? 0 : 512) + 5]);
      text = "核验成功";
    }
  }
  msg.RetMssage = text;
  returnWebCall(callback, ie, c, msg);
}

}  // namespace

// The fingerprint routes take the default run mode.
Routes fpRoutes() {
  // The version never waits for the reader: it runs on its connection's own thread.
  return {.get = {
              {"/api/Version", GetQorVersion, http::Run::Inline},  //
              {"/api/InitFP", InitFP},                             //
              {"/api/GetFPData", GetFPData},                       //
              {"/api/GetFPMatch", Fp_match},                       //
              {"/api/CloseFP", CloseFP},                           //
          }};
}

}  // namespace qor
