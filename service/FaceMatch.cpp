#include "service/FaceMatch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/charset/charset.h"
#include "platform/image/image.h"
#include "platform/process/process.h"
#include "service/Log.h"
#include "service/ReaderWebapi.h"
#include "service/config/settings.h"
#include "service/parse.h"
#include "service/platform/Bind.h"

namespace qor {

namespace {

constexpr const char* kProgram = "./Vizorel/Vizorel.exe";
constexpr const char* kPhotoError = "传入照片数据错误，支持bmp和jpg格式的Base64编码照片";
// Longest setting text handed to the child's command line.
constexpr std::size_t kMaxSettingChars = 32;

// The child and the settings it was started with. Every use holds vizorelMutex (the routes also
// hold readerMutex; the exit step holds only this one). Never destroyed: a request may still run
// while the process ends, and the exit step, not a destructor, ends the child.
std::mutex& vizorelMutex = *new std::mutex;
std::unique_ptr<process::Child>& cmd = *new std::unique_ptr<process::Child>;
std::string g_threshold = "70";
std::string g_detectCount = "3";
std::string g_wholeImage = "true";
std::string g_voice = "true";
std::atomic<long long> g_answerLimitMs{kVizorelAnswerLimit.count()};

void closeLocked() {
  if (cmd) cmd->kill();
  cmd.reset();
}

bool findLocked() {
  if (!cmd) return false;
  if (cmd->running()) return true;
  cmd.reset();  // ended by itself: reaped, pipes closed
  return false;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A setting from the query: empty, too long, not UTF-8 or holding a control character gives the
// default.
std::string settingText(const std::string& value, const char* fallback) {
  if (value.empty()) return fallback;
  // Invalid bytes come back from the round trip as U+FFFD.
  if (charset::utf16ToUtf8(charset::utf8ToUtf16(value)) != value) return fallback;
  std::size_t chars = 0;
  for (const char ch : value) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return fallback;
    if ((u & 0xC0) != 0x80) ++chars;
  }
  return chars > kMaxSettingChars ? std::string(fallback) : value;
}

int thresholdParam(const std::string& text) {
  const auto v = parseInteger<int>(text, Sign::none);
  return v && *v >= 1 && *v <= 100 ? *v : 70;
}

fs::Path dataFile(const char* name) { return fs::fromUtf8(getAppDataPath() + "/" + name); }

// A/cam.jpg into "CamImg" and deleted, when it can be read.
void takeCamImg(FaceMatchRet& ret) {
  const fs::Path cam = dataFile("cam.jpg");
  if (auto bytes = image::readFile(cam)) {
    std::error_code ec;
    std::filesystem::remove(cam, ec);
    ret.CamImg = image::base64Encode(*bytes);
  }
}

// The photo's bytes: standard base64 with padding; line breaks inside are skipped.
std::optional<std::vector<std::uint8_t>> decodePhoto(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return ch == '\r' || ch == '\n'; }), text.end());
  auto bytes = image::base64Decode(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

void setVizorelAnswerLimit(std::chrono::milliseconds limit) { g_answerLimitMs = limit.count(); }

void closeVizorel() {
  std::lock_guard lock(vizorelMutex);
  closeLocked();
}

bool findFaceexe() {
  std::lock_guard lock(vizorelMutex);
  return findLocked();
}

FaceMatchRet execVizorelCommand(const std::string& c, const std::string& t, const std::string& detect_count,
                                const std::string& whole_image, const std::string& voice) {
  std::lock_guard lock(vizorelMutex);
  FaceMatchRet ret;
  ret.RetCode = "-1";

  if (t != g_threshold || detect_count != g_detectCount || whole_image != g_wholeImage || voice != g_voice) {
    closeLocked();
  }
  if (!findLocked()) {
    g_threshold = t;
    g_detectCount = detect_count;
    g_wholeImage = whole_image;
    g_voice = voice;
    const std::string program = process::platformProgramName(kProgram);
    const std::vector<std::string> args = {"path=" + getAppDataPath() + "/photo.jpg",
                                           "auto_detect=true",
                                           "threshold=" + t,
                                           "detect_count=" + detect_count,
                                           "whole_image=" + whole_image,
                                           "voice=" + voice};
    std::error_code ec;
    cmd = process::Child::start(program, args, ec);
    if (!cmd) {
      std::string list = "[" + program;
      for (const auto& a : args) list += " " + a;
      list += "]";
      log::line("cmd.Args=");
      log::line(list);
      log::line(ec.message());
      ret.RetCode = "-2";
      ret.RetMssage = "start face.exe error";
      return ret;
    }
  }

  // Whatever an earlier exchange left unread (a line too many) is not this request's answer.
  cmd->discardPending();
  (void)cmd->write(c);

  const auto deadline = process::Child::Clock::now() + std::chrono::milliseconds(g_answerLimitMs.load());
  std::map<std::string, std::string> answer;
  for (int lines = 0; lines < 2; ++lines) {
    std::string line;
    std::error_code ec;
    const process::ReadResult r = cmd->readLine(line, deadline, ec);
    if (r != process::ReadResult::Line) {
      closeLocked();
      ret.RetCode = "-4";
      ret.RetMssage = "error";
      const char* why = r == process::ReadResult::End        ? "EOF"
                        : r == process::ReadResult::TimedOut ? "no answer in time"
                                                             : nullptr;
      log::line(std::string("face program: ") + (why ? why : ec.message().c_str()));
      return ret;
    }
    line = replaceAll(replaceAll(std::move(line), ",", ""), "\r\n", "");
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // key ":" value; a line without ":" is all key; anything after a second ":" is dropped.
    const std::size_t colon = line.find(':');
    std::string key = line.substr(0, colon);
    std::string value;
    if (colon != std::string::npos) {
      const std::size_t second = line.find(':', colon + 1);
      value = line.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    }
    answer[std::move(key)] = charset::gbkToUtf8(value);
  }

  if (auto it = answer.find("detect_stat"); it != answer.end()) ret.RetMssage = it->second;
  if (auto it = answer.find("detest_score"); it != answer.end()) ret.Score = it->second;
  if (ret.RetMssage.find("成功") != std::string::npos) ret.RetCode = "0";
  if (ret.RetMssage.find("无摄像头") != std::string::npos) closeLocked();
  return ret;
}

std::error_code createFile(const fs::Path& filePath) {
  std::error_code ec;
  if (!isExist(filePath)) fs::createOwnerOnlyDirectory(filePath, ec);
  return ec;
}

bool isExist(const fs::Path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

void QorMatchFace(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);

  const int threshold = thresholdParam(c.query("threshold"));
  const std::string detectCount = settingText(c.query("detect_count"), "3");
  const std::string wholeImage = settingText(c.query("whole_image"), "true");
  const std::string voice = settingText(c.query("voice"), "true");

  FaceMatchRet bad;
  bad.RetCode = "-100";
  bad.RetMssage = kPhotoError;

  // Query decoding turned every "+" of the photo into a blank.
  std::string img = c.query("image");
  if (!img.empty()) {
    std::replace(img.begin(), img.end(), ' ', '+');
  } else if (c.method() != "GET") {
    auto bound = bind::bodyField(c, "image");
    if (!bound) return returnWebCall(callback, ie, c, bad);
    img = std::move(*bound);
  }
  // An empty or broken photo is not worth a comparison.
  const auto photo = decodePhoto(std::move(img));
  if (!photo) return returnWebCall(callback, ie, c, bad);

  const std::string folder = getAppDataPath();
  (void)createFile(fs::fromUtf8(folder));
  const fs::Path photoFile = dataFile("photo.jpg");
  std::error_code ec;
  std::filesystem::remove(dataFile("cam.jpg"), ec);  // never an earlier request's picture
  (void)fs::writeOwnerOnly(photoFile, std::string_view(reinterpret_cast<const char*>(photo->data()), photo->size()));

  FaceMatchRet ret =
      execVizorelCommand(folder + "/photo.jpg\r\n", std::to_string(threshold), detectCount, wholeImage, voice);
  takeCamImg(ret);
  std::filesystem::remove(photoFile, ec);
  returnWebCall(callback, ie, c, ret);
}

void QorTakePhoto(http::Context& c) {
  auto lock = lockReader(c);
  if (!lock) return;  // the peer went while it waited
  auto [callback, ie] = parseParam(c);

  const std::string wholeImage = settingText(c.query("whole_image"), "true");
  const std::string voice = settingText(c.query("voice"), "true");
  (void)createFile(fs::fromUtf8(getAppDataPath()));
  std::error_code ec;
  std::filesystem::remove(dataFile("cam.jpg"), ec);

  const std::string line = wholeImage == "true" ? "photo\r\n" : "photoface\r\n";
  std::string threshold, detectCount;
  {
    std::lock_guard childLock(vizorelMutex);
    threshold = g_threshold;
    detectCount = g_detectCount;
  }
  FaceMatchRet ret = execVizorelCommand(line, threshold, detectCount, wholeImage, voice);
  takeCamImg(ret);
  returnWebCall(callback, ie, c, ret);
}

ApiRoutes faceRoutes() {
  return {.get = {{"/api/FaceMatch", QorMatchFace},  // also POST
                  {"/api/takePhoto", QorTakePhoto}},
          .post = {{"/api/FaceMatch", QorMatchFace}}};
}

}  // namespace qor
