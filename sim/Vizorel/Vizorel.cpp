// Stand-in for the face program. Started with "path=<folder>/photo.jpg" and five more settings,
// it reads one request a line from standard input ("<photo path>\r\n" compare, "photo\r\n" or
// "photoface\r\n" take a picture) and answers two lines "detect_stat:<text>" and
// "detest_score:<score>" in GBK, leaving the camera picture in <folder>/cam.jpg. Like a face
// program it compares only a photo that decodes as a JPEG or BMP image, and it takes only lines
// ended by CR LF; either fault is answered with a failure. The state folder (QORSIM_DIR) chooses
// what it does, read afresh for every request; vizorel.log there records every start (on Linux
// with the umask it was started with) and request as one JSON line.
#include <turbojpeg.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/charset/charset.h"
#include "platform/image/image.h"
#include "sim/simcore/SimState.h"

namespace {

using qorsim::Json;
namespace stdfs = std::filesystem;

Json settings() {
  const qorsim::State s = qorsim::load();
  const auto it = s.j.find("vizorel");
  return it != s.j.end() && it->is_object() ? *it : Json::object();
}

std::string mode() { return settings().value("mode", std::string("match")); }

void record(Json entry) {
  const qorsim::State s = qorsim::load();
  if (s.dir.empty()) return;
  entry["pid"] = static_cast<long>(::getpid());
  std::ofstream(s.dir / "vizorel.log", std::ios::app) << entry.dump() << "\n";
}

void answer(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::cout << qor::charset::utf8ToGbk(l) << "\r\n";
  std::cout << std::flush;
}

// Whether the file holds an image a face program could read: a JPEG that decodes (a warning
// such as a missing end is tolerated, as libraries do) or a BMP.
bool readableImage(const stdfs::path& file) {
  const auto bytes = qor::image::readFile(file);
  if (!bytes || bytes->empty()) return false;
  if (qor::image::readBmp(*bytes)) return true;
  tjhandle tj = tjInitDecompress();
  if (!tj) return false;
  int w = 0, h = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(tj, bytes->data(), static_cast<unsigned long>(bytes->size()), &w, &h, &sub, &cs) == 0 &&
            w > 0 && h > 0 && w <= 8192 && h <= 8192;
  if (ok) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
    ok = tjDecompress2(tj, bytes->data(), static_cast<unsigned long>(bytes->size()), px.data(), w, 0, h, TJPF_GRAY,
                       0) == 0 ||
         tjGetErrorCode(tj) == TJERR_WARNING;
  }
  tjDestroy(tj);
  return ok;
}

void writeCamera(const stdfs::path& file) {
  qor::image::Image img;
  img.width = 64;
  img.height = 48;
  img.channels = 1;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) img.pixels.push_back(static_cast<std::uint8_t>(x * 4 + y));
  }
  (void)qor::image::writeFile(file, qor::image::encodeJpeg(img, 80));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The lines as sent and answered: text mode would turn CR LF into LF on the way in and "\r\n"
  // into CR CR LF on the way out.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  Json start = {{"args", args}};
#ifndef _WIN32
  const mode_t mask = ::umask(0);
  ::umask(mask);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
  start["umask"] = octal;
#endif
  record(start);
  if (mode() == "exit") return 1;

  stdfs::path folder = ".";
  for (const auto& a : args) {
    if (a.rfind("path=", 0) == 0) folder = stdfs::path(a.substr(5)).parent_path();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.pop_back();
    const Json set = settings();
    const std::string m = set.value("mode", std::string("match"));
    const bool picture = line == "photo" || line == "photoface";
    Json entry = {{"line", line}, {"mode", m}, {"crlf", crlf}};
    if (!picture) {
      std::error_code ec;
      const auto size = stdfs::file_size(stdfs::path(line), ec);
      entry["photoSize"] = ec ? -1 : static_cast<long long>(size);
      const auto perms = stdfs::status(stdfs::path(line), ec).permissions();
      entry["photoMode"] = ec ? -1 : static_cast<int>(perms & stdfs::perms::mask);
    }
    record(entry);

    if (m == "hang") continue;
    if (!crlf) {
      answer({"detect_stat:命令格式错误", "detest_score:0"});
      continue;
    }
    if (!picture && !readableImage(stdfs::path(line))) {
      record({{"refused", "not an image"}});
      answer({"detect_stat:读取照片失败", "detest_score:0"});
      continue;
    }
    if (m == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(set.value("delayMs", 1500)));

    std::string stat = picture ? "拍照成功" : "比对成功";
    std::string score = picture ? "0" : "85";
    if (m == "nomatch") stat = "比对失败,相似度低", score = "30";
    if (m == "nocamera") stat = "无摄像头", score = "0";
    stat = set.value("stat", stat);
    score = set.value("score", score);
    if (m != "nocamera") writeCamera(folder / "cam.jpg");

    if (m == "nocolon") {
      answer({stat, "detest_score:" + score});
    } else if (m == "thirdline") {
      answer({"detect_stat:" + stat, "detest_score:" + score, "extra:1"});
    } else {
      answer({"detect_stat:" + stat, "detest_score:" + score});
    }
  }
  record({{"end", "input closed"}});
  return 0;
}
