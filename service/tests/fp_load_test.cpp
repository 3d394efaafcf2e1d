// Loading the fingerprint libraries: every missing file or export gives its code and its line.
// The program lives in a folder of its own; each case puts the libraries it needs beside it and
// runs in a child process, so that nothing loaded by one case is seen by the next.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include "platform/fs/fs.h"
#include "service/Log.h"
#include "service/Orminth_Dll.h"

namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> g_lines;
std::mutex g_linesMutex;

bool logged(const std::string& message) {
  std::lock_guard lock(g_linesMutex);
  return std::any_of(g_lines.begin(), g_lines.end(),
                     [&](const std::string& l) { return l.find(" " + message) != std::string::npos; });
}

const stdfs::path kBin = stdfs::path(QOR_BINARY_DIR) / "bin";
const stdfs::path kStubs = stdfs::path(QOR_BINARY_DIR) / "fpload" / "stubs";

// Puts exactly these files beside the program as libOrminth.so / libVelatrix.so.
void place(const stdfs::path& orminth, const stdfs::path& velatrix) {
  const stdfs::path dir = qor::fs::programDir();
  for (const auto& [from, name] : {std::pair{orminth, "libOrminth.so"}, std::pair{velatrix, "libVelatrix.so"}}) {
    stdfs::remove(dir / name);
    if (!from.empty()) stdfs::copy_file(from, dir / name);
  }
}

// Runs the checks in a child; each failed check is a line on its standard error.
void inChild(const std::function<void(std::ostream&)>& checks) {
  EXPECT_EXIT(
      {
        qor::log::setSink([](const std::string& l) {
          std::lock_guard lock(g_linesMutex);
          g_lines.push_back(l);
        });
        std::ostringstream errors;
        checks(errors);
        std::fputs(errors.str().c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(errors.str().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

#define CHECK_THAT(out, cond) \
  if (!(cond)) out << "failed: " #cond "\n"

TEST(FpLoad, EveryMissingPieceHasItsCodeAndLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const stdfs::path orminth = kBin / "libOrminth.so", velatrix = kBin / "libVelatrix.so";

  place({}, {});
  inChild([](std::ostream& out) {
    // Nothing bound yet: every wrapper answers -100 without calling.
    CHECK_THAT(out, qor::LIVESCAN_Init() == -100 && qor::LIVESCAN_Close() == -100);
    CHECK_THAT(out, qor::LIVESCAN_GetChannelCount() == -100 && qor::LIVESCAN_BeginCapture(0) == -100);
    CHECK_THAT(out, qor::LIVESCAN_GetFPRawData(0) == -100 && qor::LIVESCAN_EndCapture(0) == -100);
    CHECK_THAT(out, qor::LIVESCAN_GetBright(0).result == -100 && qor::LIVESCAN_GetBright(0).value == -100);
    CHECK_THAT(out, qor::LIVESCAN_GetContrast(0).value == -100);
    const auto size = qor::LIVESCAN_GetMaxImageSize(0);
    CHECK_THAT(out, size.result == -100 && size.width == -100 && size.height == -100);
    const auto desc = qor::LIVESCAN_GetDesc();
    CHECK_THAT(out, desc.result == -100 && desc.descString.empty());
    CHECK_THAT(out, std::all_of(desc.pszDesc.begin(), desc.pszDesc.end(), [](auto b) { return b == 0; }));
    CHECK_THAT(out, qor::FP_Begin() == -100 && qor::FP_End() == -100);
    CHECK_THAT(out, qor::FP_FeatureExtract(0, 1, qor::fpDataRaw.data()) == -100);
    const auto m = qor::FP_FeatureMatch(qor::fpFeature.data(), qor::fpFeature.data());
    CHECK_THAT(out, m.result == -100 && m.similarity == -100.0f);
    CHECK_THAT(out, qor::FP_GetQualityScore(qor::fpDataRaw.data()).value == -100);

    const auto r = qor::InitFp();
    CHECK_THAT(out, r.code == 10000 && r.msg == "加载指纹动态库失败");
    CHECK_THAT(out, logged("Load Orminth.dll Failure"));
    CHECK_THAT(out, !qor::libLoaded);
  });

  place(orminth, {});
  inChild([&](std::ostream& out) {
    CHECK_THAT(out, qor::InitFp().code == 10011);
    CHECK_THAT(out, logged("Load Velatrix.dll Failure"));
    CHECK_THAT(out, qor::_DllOrminth == nullptr);
    CHECK_THAT(out, !qor::_FP_GetVersion && !qor::_FP_Begin && !qor::_FP_Compress && !qor::_FP_End);
    qor::CloseFp();  // calls nothing
    CHECK_THAT(out, qor::FP_End() == -100);
    // Put in place, the library loads on the next initialisation (there is no scanner here).
    stdfs::copy_file(velatrix, qor::fs::programDir() / "libVelatrix.so");
    const auto again = qor::InitFp();
    CHECK_THAT(out, logged("Load Orminth Success"));
    CHECK_THAT(out, qor::libLoaded && again.code == -1 && again.msg == "初始化失败");
  });

  place(kStubs / "orminth" / "libOrminth.so", velatrix);
  inChild([](std::ostream& out) {
    CHECK_THAT(out, qor::LoadFpDll() == 10001);
    CHECK_THAT(out, logged("Load FP_Compress Failure"));
    CHECK_THAT(out, qor::_FP_GetVersion && qor::_FP_ImageMatch && !qor::_FP_Compress);
  });

  place(orminth, kStubs / "velatrix" / "libVelatrix.so");
  inChild([](std::ostream& out) {
    CHECK_THAT(out, qor::LoadFpDll() == 10017);
    CHECK_THAT(out, logged("Load LIVESCAN_GetDesc Failure"));
    CHECK_THAT(out, qor::_LIVESCAN_GetFPRawData && !qor::_LIVESCAN_GetDesc);
  });
  place({}, {});
}

TEST(FpLoad, DescStringTakesTheLowBytes) {
  std::array<std::uint8_t, qor::kScannerDescBytes> d{};
  const char* text = "SIM-7";
  d[0] = 3;
  for (int i = 0; text[i]; ++i) d[1 + 2 * i] = static_cast<std::uint8_t>(text[i]), d[2 + 2 * i] = 0x4E;
  EXPECT_EQ(qor::descString(d.data()), "SIM-7");
  d[1] = 0;  // a first character with a zero low byte
  EXPECT_EQ(qor::descString(d.data()), "");
  d.fill('a');
  EXPECT_EQ(qor::descString(d.data()).size(), 511u);
}

}  // namespace
