// The QorCard program with the stand-in card readers: the loaders' lines at start-up, a card read
// end to end, and the orderly end with the libraries released.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmake/tests/Eventually.h"
#include "cmake/tests/HttpClient.h"
#include "platform/image/image.h"
#include "cmake/tests/QorCardProcess.h"
#include "cmake/tests/ReadFile.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class CardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::temp_directory_path() /
           ("qor_card_program_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / "app" / "Qoravint");
    stdfs::create_directories(root / "work");
    stdfs::create_directories(root / "sim");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", root / "work" / "main.ico");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "sim" / "samples" / "foreigner.json", root / "sim" / "state.json");
    http = qor::testing::freePort();
    std::ofstream(root / "app" / "Qoravint" / "config.ini")
        << "[Ports]\nwebapiPort: " << http << "\nsocketioPort: 0\n[Https]\nwebapiPort: " << qor::testing::freePort()
        << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";
  }
  void TearDown() override {
    qorcard.reset();
    stdfs::remove_all(root);
  }

  void spawn(const std::string& libraryPath) {
    qorcard = std::make_unique<qortest::QorCardProcess>(
        qortest::QorCardProcess::Options{.appData = (root / "app").string(),
                                         .workDir = (root / "work").string(),
                                         .environment = {{"QORSIM_DIR", (root / "sim").string()},
                                                         {"LD_LIBRARY_PATH", libraryPath},
                                                         {"QOR_VELATRIX_TRANSPORT", "QorScannerSim.dll"}}});
    ASSERT_TRUE(qorcard->started());
  }

  bool readUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return qorcard->readUntil(text, limit);
  }

  const std::string& out() const { return qorcard->output(); }

  int stop() {
    qorcard->terminate();
    return qorcard->waitExit(10s);
  }

  // The resident card on the reader and the stand-in prints on the scanner.
  void useScanner() {
    stdfs::create_directories(root / "sim" / "prints");
    const std::string prints =
        std::string(QOR_BINARY_DIR) + "/bin/qorsim_fpprints " + (root / "sim" / "prints").string();
    ASSERT_EQ(std::system(prints.c_str()), 0);
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "sim" / "samples" / "resident.json", root / "sim" / "state.json",
                     stdfs::copy_options::overwrite_existing);
  }
  std::vector<std::string> callLines() const { return qor::testsupport::callLines(root / "sim"); }
  // Waits for a line of the call log; false after the limit.
  bool waitCall(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    return qor::testsupport::eventually(
        [&] {
          const auto lines = callLines();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        limit);
  }

  nlohmann::json record(const std::string& target) {
    const auto r = qor::testing::Client(http, false, 10s).get(target);
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  stdfs::path root;
  std::uint16_t http = 0;
  std::unique_ptr<qortest::QorCardProcess> qorcard;
};

// Every file that the service, the outside libraries and the face program write in the data folder
// is its owner's alone, whatever the umask it was started with; the programs it starts get that
// umask.
std::vector<std::string> notOwnerOnly(const stdfs::path& dir) {
  std::vector<std::string> bad;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const auto want = e.is_directory() ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write;
    if ((e.status().permissions() & stdfs::perms::all) != want) bad.push_back(e.path().filename().string());
  }
  return bad;
}

TEST_F(CardProgram, ReadsTheStandInCardAndEndsInOrder) {
  // A data folder that exists keeps the mode its owner gave it.
  const auto data = root / "app" / "Qoravint";
  stdfs::permissions(data, stdfs::perms(0755));
  const mode_t umaskBefore = umask(022);
  spawn(QOR_SIM_DIR);
  umask(umaskBefore);
  ASSERT_TRUE(readUntil("http server started on 127.0.0.1:" + std::to_string(http))) << qorcard->output();
  const auto start = out().find("服务启动");
  const auto sdt = out().find(" Load SdtApi Success\n"), qor = out().find(" Load QorIDCardAPI Success\n"),
             wlt = out().find(" Load WltRS Success\n"), server = out().find("http server started");
  EXPECT_TRUE(start < sdt && sdt < qor && qor < wlt && wlt < server) << qorcard->output();

  EXPECT_EQ(record("/api/SetPort?port=1001")["retcode"], "0x00");
  const auto rec = record("/api/ReadMsg?cardImg=1");
  EXPECT_EQ(rec["code"], "0");
  EXPECT_EQ(rec["retcode"], "0x90 0x1");
  EXPECT_EQ(rec["nation"], "意大利/ITA");
  EXPECT_FALSE(rec["photobase64"].get<std::string>().empty());
  EXPECT_FALSE(rec["frontImg"].get<std::string>().empty());
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(stdfs::status(data).permissions() & stdfs::perms::all, stdfs::perms(0755));
  stdfs::remove(data / "config.ini");  // the test's
  EXPECT_EQ(notOwnerOnly(data), std::vector<std::string>{});
}

TEST_F(CardProgram, ANewDataFolderAndEveryFileInItAreTheOwnersOnly) {
  stdfs::remove_all(root / "app");
  const mode_t umaskBefore = umask(022);
  {
    // The first start makes the folder, config.ini and the marker; it binds no port, as the
    // default ports may be anyone's here.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    qortest::QorCardProcess first(qortest::QorCardProcess::Options{
        .appData = (root / "app").string(),
        .workDir = (root / "work").string(),
        .environment = {{"LD_PRELOAD", std::string(QOR_BINARY_DIR) + "/bin/libqor_write_kill_shim.so"},
                        {"QORKILL_NOBIND", "1"},
                        {"ASAN_OPTIONS", asan}}});
    ASSERT_TRUE(qor::testsupport::eventually([&] { return stdfs::exists(root / "app" / "Qoravint" / "inited"); }))
        << first.output();
    first.terminate();
    EXPECT_EQ(first.waitExit(10s), 0);
  }
  const auto data = root / "app" / "Qoravint";
  EXPECT_EQ(stdfs::status(data).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // Ports of its own for the next start, in the file as it is (its mode stays).
  std::ofstream(data / "config.ini", std::ios::trunc)
      << "[Ports]\nwebapiPort: " << http << "\nsocketioPort: 0\n[Https]\nwebapiPort: " << qor::testing::freePort()
      << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";

  // A card read with the photo and the card pictures, and the face program's photos.
  stdfs::create_directory_symlink(QOR_VIZOREL_DIR, root / "work" / "Vizorel");
  spawn(QOR_SIM_DIR);
  umask(umaskBefore);
  ASSERT_TRUE(readUntil("http server started on 127.0.0.1:" + std::to_string(http))) << qorcard->output();
  EXPECT_EQ(record("/api/SetPort?port=1001")["retcode"], "0x00");
  EXPECT_EQ(record("/api/ReadMsg?cardImg=1")["retcode"], "0x90 0x1");
  EXPECT_EQ(record("/api/takePhoto")["retcode"], "0");
  EXPECT_EQ(stop(), 0);
  std::ifstream faceLog(root / "sim" / "vizorel.log");
  std::string faceStart;
  ASSERT_TRUE(std::getline(faceLog, faceStart));
  EXPECT_EQ(nlohmann::json::parse(faceStart).value("umask", ""), "0022") << faceStart;

  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(data)) names.push_back(e.path().filename().string());
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".wlt"); }))
      << ::testing::PrintToString(names);
  EXPECT_EQ(stdfs::status(data).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(notOwnerOnly(data), std::vector<std::string>{}) << ::testing::PrintToString(names);
}

TEST_F(CardProgram, StartsWithoutAnyCardReaderLibrary) {
  spawn(std::string(QOR_SIM_DIR) + "/none");
  ASSERT_TRUE(readUntil("http server started on 127.0.0.1:" + std::to_string(http))) << qorcard->output();
  const auto sdt = out().find(" Load sdtapi.dll Failure\n"), qor = out().find(" Load QorIDCardAPI.dll Failure\n"),
             wlt = out().find(" Load WltRS.dll Failure\n");
  EXPECT_TRUE(sdt != std::string::npos && sdt < qor && qor < wlt && wlt != std::string::npos) << qorcard->output();
  record("/api/SetPort?port=1001");
  EXPECT_EQ(record("/api/ReadMsg"),
            nlohmann::json(
                {{"code", "-1"}, {"retcode", "0x2713"}, {"retmsg", "加载 SDT_OpenPort 函数失败"}, {"errmsg", ""}}));
  EXPECT_EQ(stop(), 0);
}

TEST_F(CardProgram, ClosesTheScannerBeforeTheCardReaderLibrariesGo) {
  ASSERT_NO_FATAL_FAILURE(useScanner());
  spawn(QOR_SIM_DIR);
  ASSERT_TRUE(readUntil("http server started on 127.0.0.1:" + std::to_string(http))) << qorcard->output();
  EXPECT_EQ(record("/api/InitFP")["retcode"], "1");
  EXPECT_EQ(record("/api/GetFPData")["retmsg"], "采集成功");
  EXPECT_EQ(stop(), 0);

  const auto lines = callLines();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto n = static_cast<std::ptrdiff_t>(lines.size());
  // The driver's close sends these two indicator commands; the card-reader libraries go after.
  const auto closed = at("Scanner.indicator(1,0,0)");
  ASSERT_LT(closed, n) << qorcard->output();
  for (const char* lib : {"libsdtapi.so", "libQorIDCardAPI.so", "libKestrun.so", "libWltRS.so", "libQorImage.so"}) {
    const auto unload = at(std::string("unload(") + lib + ")");
    EXPECT_LT(unload, n) << lib;
    EXPECT_GT(unload, closed) << lib;
  }
}

// The orderly end as the stand-ins see it, each step held up by a slow stand-in while the test
// looks at the process: the face program is gone when the scanner closes, and Orminth is unmapped
// when the first card-reader library goes. (Velatrix is freed with Orminth, but the dynamic
// linker keeps it mapped, so its unmapping shows nothing.)
TEST_F(CardProgram, EndsFaceProgramScannerFingerprintLibrariesCardReadersInThisOrder) {
  ASSERT_NO_FATAL_FAILURE(useScanner());
  stdfs::create_directory_symlink(QOR_VIZOREL_DIR, root / "work" / "Vizorel");
  spawn(QOR_SIM_DIR);
  ASSERT_TRUE(readUntil("http server started on 127.0.0.1:" + std::to_string(http))) << qorcard->output();
  EXPECT_EQ(record("/api/InitFP")["retcode"], "1");
  EXPECT_EQ(record("/api/GetFPData")["retmsg"], "采集成功");
  qor::image::Image grey;
  grey.width = grey.height = 16;
  grey.channels = 1;
  grey.pixels.assign(16 * 16, 128);
  const std::string photo = qor::image::base64Encode(qor::image::encodeJpeg(grey, 90));
  ASSERT_EQ(record("/api/FaceMatch?image=" + photo)["retcode"], "0");
  std::ifstream starts(root / "sim" / "vizorel.log");
  std::string first;
  ASSERT_TRUE(std::getline(starts, first));
  const pid_t face = nlohmann::json::parse(first)["pid"].get<pid_t>();
  ASSERT_EQ(kill(face, 0), 0);

  auto state = nlohmann::json::parse(std::ifstream(root / "sim" / "state.json"));
  state["scanner"]["indicatorDelayMs"] = 1000;
  state["unloadDelayMs"] = {{"libWltRS.so", 1500}};
  std::ofstream(root / "sim" / "state.json.tmp") << state.dump();
  stdfs::rename(root / "sim" / "state.json.tmp", root / "sim" / "state.json");
  std::ofstream(root / "sim" / "calls.log", std::ios::trunc).close();
  const auto mapped = [&](const char* lib) {
    std::ifstream maps("/proc/" + std::to_string(qorcard->pid()) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << "the program has ended";
    return text.find(lib) != std::string::npos;
  };
  qorcard->terminate();

  ASSERT_TRUE(waitCall("Scanner.indicator(1,0,0)")) << qorcard->output();
  EXPECT_NE(kill(face, 0), 0) << "the face program still runs while the scanner closes";
  EXPECT_TRUE(mapped("libOrminth.so"));  // what the next check looks for is there to be seen
  ASSERT_TRUE(waitCall("unload(libWltRS.so)")) << qorcard->output();
  EXPECT_FALSE(mapped("libOrminth.so")) << "Orminth still loaded when the card-reader libraries go";

  EXPECT_EQ(qorcard->waitExit(10s), 0);
  const auto lines = callLines();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto closed = at("Scanner.indicator(1,0,0)");
  for (const char* lib : {"libWltRS.so", "libsdtapi.so", "libQorIDCardAPI.so", "libKestrun.so", "libQorImage.so"}) {
    EXPECT_LT(at(std::string("unload(") + lib + ")"), static_cast<std::ptrdiff_t>(lines.size())) << lib;
    EXPECT_GT(at(std::string("unload(") + lib + ")"), closed) << lib;
  }
}

}  // namespace
