/*
 * Exercises qor::getConfigPorts, which reads config.ini from the data folder under APPDATA and
 * fills the qor port globals and enableQuit, together with getAppDataPath and demoPageAddress. The
 * ConfigPorts fixture points APPDATA at a temporary folder for this process, blanks the globals
 * and collects log lines in a string. Each test therefore starts with no file and can assert
 * exactly what was logged. Tests call getConfigPorts and then compare the file on disk, the
 * globals and the log. A parameterized suite supplies hand-written ini texts, and the other tests
 * cover truncated files, unwritable disks, leftover temporary files and a status that cannot be
 * read.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "cmake/tests/ReadFile.h"
#include "service/Log.h"
#include "service/QorCard.h"

namespace {

namespace stdfs = std::filesystem;

class ConfigPorts : public testing::Test {
 protected:
  void SetUp() override {
    // The pid in the folder name keeps parallel runs of the test binary apart, and remove_all
    // first clears anything an earlier run with the same pid left behind.
    root = stdfs::temp_directory_path() / ("qor_ports_" + std::to_string(getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    // getConfigPorts finds its folder through APPDATA, so this is what puts every file the tests
    // touch under root.
    setenv("APPDATA", root.c_str(), 1);
    dir = root / "Qoravint";
    // The globals are blanked so a test can tell which ones a call set; the read-back check relies
    // on httpsWebapiPort staying empty.
    qor::webapiPort = qor::serverPort = qor::socketioPort = qor::httpsServerPort = qor::httpsWebapiPort = "";
    qor::enableQuit = false;
    // Each line the sink receives carries its own newline, which is why the tests count '\n' to
    // count logged lines.
    qor::log::setSink([this](const std::string& line) { logged += line; });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is cleared before the fixture is destroyed.
    qor::log::setSink({});
    stdfs::remove_all(root);
  }
  void writeConfig(const std::string& text) {
    stdfs::create_directories(dir);
    // Binary mode keeps the exact bytes, so CRLF and LF texts reach the parser unchanged and
    // fileText can compare them byte for byte.
    std::ofstream(dir / "config.ini", std::ios::binary) << text;
  }
  std::string fileText() { return qor::testsupport::readFile(dir / "config.ini"); }

  stdfs::path root, dir;
  std::string logged;
};

TEST_F(ConfigPorts, MissingFileIsWrittenWithDefaultsAndHeader) {
  // With no file present, the call writes the default file, with its own full path in the header,
  // and then takes the ports from it.
  qor::getConfigPorts();
  const std::string expected =
      "# 服务配置文件\r\n"
      "# 本配置文件位置：\r\n"
      "# " +
      (dir / "config.ini").string() +
      "\r\n"
      "# 服务端口配置Ports：\r\n"
      "# webapiPort：用于配置http接口，默认为8989,调用示例为\r\n"
      "# \thttp://localhost:8989/api/ReadMsg\r\n"
      "# webapi读卡参数请参考开发文档\r\n"
      "# socketioPort：用于配置Socket.io接口，默认为5000\r\n"
      "# Https：设置https端口\r\n"
      "# "
      "LocalhostOnly：配置服务是否只在本机访问，默认只能本机访问，如果需要在其他的计算机上访问服务，需要设置为false\r\n"
      "# enableQuit：配置是否可以关闭服务，可以使用stop.bat来退出程序\r\n"
      "# \r\n"
      "# ！！配置文件更改后请退出程序，重启QorCard.exe生效！！\r\n"
      "# \r\n"
      "\r\n"
      "[Ports]\r\n"
      "webapiPort: 8989\r\n"
      "socketioPort: 5000\r\n"
      "\r\n"
      "[Https]\r\n"
      "webapiPort: 9199\r\n"
      "\r\n"
      "[Access]\r\n"
      "LocalhostOnly: true\r\n"
      "enableQuit: true\r\n"
      "\r\n";
  EXPECT_EQ(fileText(), expected);
  const auto perms = stdfs::status(dir / "config.ini").permissions();
  // Masked to the permission bits, the new file is readable and writable by its owner only (0600).
  EXPECT_EQ(perms & stdfs::perms::all, stdfs::perms(0600));
  EXPECT_EQ(qor::webapiPort, "8989");
  // The listen addresses carry a host prefix, which is localhost when LocalhostOnly is true, while
  // webapiPort and httpsWebapiPort hold the bare number.
  EXPECT_EQ(qor::serverPort, "localhost:8989");
  EXPECT_EQ(qor::socketioPort, "localhost:5000");
  EXPECT_EQ(qor::httpsServerPort, "localhost:9199");
  EXPECT_EQ(qor::httpsWebapiPort, "9199");
  EXPECT_TRUE(qor::enableQuit);

  // Read back, and never rewritten while it exists.
  qor::httpsWebapiPort.clear();
  // A second call finds the file and leaves it byte for byte; httpsWebapiPort, cleared above,
  // stays empty, so this call does not set it.
  qor::getConfigPorts();
  EXPECT_EQ(fileText(), expected);
  EXPECT_EQ(qor::serverPort, "localhost:8989");
  EXPECT_EQ(qor::httpsWebapiPort, "");
  EXPECT_TRUE(qor::enableQuit);
}

// One row of the parameterized suite: the ini text, the three expected listen addresses, the
// expected enableQuit, and whether anything should be logged.
struct PortsCase {
  const char* name;
  std::string ini;
  std::string http, sio, https;
  bool quit;
  bool logs;  // one log line about the file or a value
  // Makes gtest print the case name instead of a byte dump of the struct.
  friend void PrintTo(const PortsCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigValues : public ConfigPorts, public testing::WithParamInterface<PortsCase> {};

TEST_P(ConfigValues, GiveTheListenAddresses) {
  const PortsCase& t = GetParam();
  writeConfig(t.ini);
  qor::getConfigPorts();
  EXPECT_EQ(qor::serverPort, t.http);
  EXPECT_EQ(qor::socketioPort, t.sio);
  EXPECT_EQ(qor::httpsServerPort, t.https);
  EXPECT_EQ(qor::enableQuit, t.quit);
  EXPECT_EQ(!logged.empty(), t.logs) << logged;
  // Reading an existing file leaves it unchanged in every case, whatever its content.
  EXPECT_EQ(fileText(), t.ini);
}

// Shared [Ports] and [Https] sections with ports 1, 2 and 3, so each case varies only [Access] or
// leaves sections out.
const std::string kPorts = "[Ports]\nwebapiPort: 1\nsocketioPort: 2\n[Https]\nwebapiPort: 3\n";

// Traced cases: LocalhostOnly False empties the host, giving ':1'; an unrecognised value such as
// 'yes' or '1' keeps localhost and logs a line; '=' works like ':' and true/false ignore case;
// missing keys fall back to 8989, 5000 and 9199; a key before any section header still counts; an
// unparsable file keeps every default, including enableQuit true, and logs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValues,
    testing::Values(PortsCase{"loopback", kPorts + "[Access]\nLocalhostOnly: true\nenableQuit: true\n", "localhost:1",
                              "localhost:2", "localhost:3", true, false},
                    PortsCase{"upperCaseTrue", kPorts + "[Access]\nLocalhostOnly = TRUE\nenableQuit = True\n",
                              "localhost:1", "localhost:2", "localhost:3", true, false},
                    PortsCase{"allInterfaces", kPorts + "[Access]\nLocalhostOnly: False\nenableQuit: false\n", ":1",
                              ":2", ":3", false, false},
                    PortsCase{"unknownKeepsLoopback", kPorts + "[Access]\nLocalhostOnly: yes\nenableQuit: no\n",
                              "localhost:1", "localhost:2", "localhost:3", false, true},
                    PortsCase{"oneKeepsLoopback", kPorts + "[Access]\nLocalhostOnly: 1\n", "localhost:1", "localhost:2",
                              "localhost:3", false, true},
                    PortsCase{"missingAccess", kPorts, "localhost:1", "localhost:2", "localhost:3", false, false},
                    PortsCase{"missingPortsUseDefaults", "[Ports]\nwebapiPort:\n[Access]\nenableQuit: TRUE\n",
                              "localhost:8989", "localhost:5000", "localhost:9199", true, false},
                    PortsCase{"portFromDefaultSection", "socketioPort: 7\n[Ports]\nwebapiPort: 1\n", "localhost:1",
                              "localhost:7", "localhost:9199", false, false},
                    PortsCase{"lastLineWithoutLineEnd", "[Ports]\r\nwebapiPort: 1", "localhost:1", "localhost:5000",
                              "localhost:9199", false, false},
                    PortsCase{"unparsableFile", "[Ports]\nthis is not ini\n", "localhost:8989", "localhost:5000",
                              "localhost:9199", true, true}));

TEST_F(ConfigPorts, AFileCutShortIsKeptAsideAndWrittenAnew) {
  qor::getConfigPorts();
  const std::string full = fileText();
  // The same file written when APPDATA named another folder.
  std::string elsewhere = full;
  const std::string path = (dir / "config.ini").string();
  // Putting another APPDATA path into the header checks that a truncated file is recognised by its
  // text regardless of the path it names; a truncated copy is still rewritten as full, with the
  // current path.
  elsewhere.replace(elsewhere.find(path), path.size(), "C:\\Users\\u\\AppData\\Roaming\\Qoravint\\config.ini");

  // Beginnings of the file: at, before and after every line end, and inside lines (each write of
  // the file waits for the disk, so not at every byte). A cut ends inside a line; a beginning that
  // ends at a line end may be the user's, and stays as it is.
  for (const std::string& whole : {full, elsewhere}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const auto lineEnd = [&](std::size_t i) { return i < whole.size() && (whole[i] == '\r' || whole[i] == '\n'); };
      // Only some lengths are tried: every 29th, every position at or just after a line end, and
      // the length one short of the whole. Each tried length costs a file write and a call.
      if (n % 29 != 0 && !lineEnd(n) && !(n > 0 && lineEnd(n - 1)) && n + 1 != whole.size()) continue;
      writeConfig(whole.substr(0, n));
      logged.clear();
      // Reset so that the check below proves the rewritten defaults set enableQuit again.
      qor::enableQuit = false;
      qor::getConfigPorts();
      // A prefix ending just after '\n' is handled as a complete file of the user's: it is kept as
      // is, no .broken copy is made, and nothing is logged.
      if (n > 0 && whole[n - 1] == '\n') {
        ASSERT_EQ(fileText(), whole.substr(0, n)) << n;
        ASSERT_FALSE(stdfs::exists(dir / "config.ini.broken")) << n;
        ASSERT_EQ(logged, "") << n;
        continue;
      }
      // Otherwise the prefix moves to config.ini.broken and a fresh default file takes its place,
      // reported in exactly one log line.
      ASSERT_EQ(fileText(), full) << n;
      ASSERT_EQ(qor::testsupport::readFile(dir / "config.ini.broken"), whole.substr(0, n)) << n;
      ASSERT_NE(logged.find("config.ini: cut short, kept as config.ini.broken and written anew\n"), std::string::npos)
          << logged;
      ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      ASSERT_TRUE(qor::enableQuit);
      // Removed so that the next iteration uses the plain .broken name again.
      stdfs::remove(dir / "config.ini.broken");
    }
  }

  // A second one goes beside the first; the complete file, the other's, and an edited one stay.
  writeConfig("");
  // An empty file counts as truncated and becomes config.ini.broken, so the next truncated file
  // goes to config.ini.broken.2 rather than overwriting it.
  qor::getConfigPorts();
  writeConfig(full.substr(0, 100));
  qor::getConfigPorts();
  EXPECT_EQ(qor::testsupport::readFile(dir / "config.ini.broken"), "");
  EXPECT_EQ(qor::testsupport::readFile(dir / "config.ini.broken.2"), full.substr(0, 100));
  std::string edited = full;
  // 16 is the length of "enableQuit: true".
  edited.replace(edited.find("enableQuit: true"), 16, "enableQuit: false");
  // Also the file without its final empty line, as an editor that trims it saves it, and without
  // its last section (so no "退出").
  const std::string trimmed = full.substr(0, full.size() - 2);
  const std::string withoutAccess = full.substr(0, full.find("[Access]"));
  // Each pair is a complete-looking file and the enableQuit it should yield; enableQuit is preset
  // to the opposite value below, so the call has to set it.
  const std::pair<std::string, bool> keptFiles[] = {
      {elsewhere, true}, {full + "# mine\r\n", true}, {edited, false}, {trimmed, true}, {withoutAccess, false}};
  for (const auto& [kept, quit] : keptFiles) {
    writeConfig(kept);
    logged.clear();
    qor::enableQuit = !quit;
    qor::getConfigPorts();
    EXPECT_EQ(fileText(), kept);
    EXPECT_EQ(logged, "");
    EXPECT_EQ(qor::enableQuit, quit);
    EXPECT_EQ(qor::serverPort, "localhost:8989");
  }
  // None of these files produced a third broken copy.
  EXPECT_FALSE(stdfs::exists(dir / "config.ini.broken.3"));
}

// No room on the disk (a file size limit in its place): the defaults, and one line that says why.
TEST_F(ConfigPorts, AFileThatCannotBeWrittenLeavesTheDefaultsAndOneLine) {
  qor::getConfigPorts();
  const std::string full = fileText();
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "a cut file" : "no file");
    stdfs::remove_all(dir);
    if (cut) writeConfig(full.substr(0, 100));
    logged.clear();
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // With the soft RLIMIT_FSIZE at 0, any write that grows a file fails. SIGXFSZ is ignored so
    // that such a write returns EFBIG instead of the signal killing the test process.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    qor::getConfigPorts();
    // The limit and the handler are restored straight after the call, before anything else writes.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    // The expected text names the failed write with its path and the message for EFBIG; for a
    // truncated file, the note that the copy was kept comes first on the same line.
    const std::string why = "cannot be written, using the defaults (write " + (dir / "config.ini").string() + ": " +
                            std::make_error_code(std::errc::file_too_large).message() + ")\n";
    EXPECT_TRUE(
        logged.ends_with(" config.ini: " + std::string(cut ? "cut short, kept as config.ini.broken; " : "") + why))
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // Neither the target nor the .tmp staging file is left behind, and the globals still hold the
    // defaults.
    EXPECT_FALSE(stdfs::exists(dir / "config.ini"));
    EXPECT_FALSE(stdfs::exists(dir / "config.ini.tmp"));
    EXPECT_EQ(qor::serverPort, "localhost:8989");
    EXPECT_EQ(qor::socketioPort, "localhost:5000");
    EXPECT_TRUE(qor::enableQuit);
  }
}

TEST_F(ConfigPorts, ALeftoverOfAnInterruptedWriteIsIgnoredAndRemoved) {
  qor::getConfigPorts();
  const std::string full = fileText();
  const auto tmp = dir / "config.ini.tmp";
  // Beside a file of the user's, and where the file never came to be.
  writeConfig("[Access]\nenableQuit: false\n");
  // A leftover .tmp holding a complete default file is not read in place of the user's file, and
  // it is deleted.
  std::ofstream(tmp, std::ios::binary) << full;
  qor::getConfigPorts();
  EXPECT_FALSE(qor::enableQuit);
  EXPECT_EQ(fileText(), "[Access]\nenableQuit: false\n");
  EXPECT_FALSE(stdfs::exists(tmp));
  stdfs::remove(dir / "config.ini");
  // With no config.ini present, even a partial .tmp is discarded and a default file is written,
  // which is why enableQuit ends up true.
  std::ofstream(tmp, std::ios::binary) << "[Access]\nenableQuit: fal";
  qor::getConfigPorts();
  EXPECT_TRUE(qor::enableQuit);
  EXPECT_EQ(fileText(), full);
  EXPECT_FALSE(stdfs::exists(tmp));
}

TEST_F(ConfigPorts, AnUnreadableStatusIsNotOverwritten) {
  stdfs::create_directories(dir);
  std::ofstream(dir / "plain") << "x";
  // The test checks that this failure is not treated as a missing file: the link stays, the
  // defaults apply, and a line naming config.ini is logged.
  stdfs::create_symlink(dir / "plain" / "config.ini", dir / "config.ini");  // stat fails with ENOTDIR
  qor::getConfigPorts();
  EXPECT_TRUE(stdfs::is_symlink(dir / "config.ini"));
  EXPECT_EQ(qor::serverPort, "localhost:8989");
  EXPECT_NE(logged.find("config.ini"), std::string::npos);
  // An empty httpsWebapiPort shows that no file was written.
  EXPECT_EQ(qor::httpsWebapiPort, "");
}

TEST(AppData, ForwardSlashFormAndDemoAddress) {
  setenv("APPDATA", "C:\\Users\\u\\AppData\\Roaming", 1);
  // Backslashes in APPDATA come back as forward slashes, with the data folder name appended.
  EXPECT_EQ(qor::getAppDataPath(), "C:/Users/u/AppData/Roaming/Qoravint");
  EXPECT_EQ(qor::demoPageAddress("8989"), "http://localhost:8989");
  // Each of these is rejected with an empty string: empty, zero, one past 65535, text after the
  // digits, a sign, and full-width digits.
  for (const char* bad : {"", "0", "65536", "80 & calc", "8989/x", "-1", "１２"}) {
    EXPECT_EQ(qor::demoPageAddress(bad), "") << bad;
  }
}

}  // namespace
