// The Windows data folder: APPDATA as Windows gives it (backslashes, a drive), config.ini written
// there on the first start with its own path in the header, and read back at the next.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmake/tests/ReadFile.h"
#include "cmake/tests/TempFolder.h"
#include "service/Log.h"
#include "service/QorCard.h"

namespace {

namespace stdfs = std::filesystem;

using qor::testsupport::readFile;

TEST(WindowsDataFolder, ConfigIniIsWrittenInAppDataAndReadBack) {
  const qor::testsupport::TempFolder temp("qor_config_win");
  const stdfs::path& root = temp.path();
  const std::wstring appData = root.wstring() + L"\\Roaming";  // created by the service
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", appData.c_str()));
  std::string logged;
  qor::log::setSink([&](const std::string& line) { logged += line; });

  std::string forward = root.string() + "/Roaming/Qoravint";
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  EXPECT_EQ(qor::getAppDataPath(), forward);
  EXPECT_NE(forward.find(':'), std::string::npos) << "a drive letter";

  qor::getConfigPorts();
  const stdfs::path file = stdfs::path(appData) / L"Qoravint" / L"config.ini";
  ASSERT_TRUE(stdfs::is_regular_file(file)) << logged;
  const std::string text = readFile(file);
  const std::string pathLine = "# " + root.string() + "\\Roaming\\Qoravint\\config.ini\r\n";
  EXPECT_EQ(pathLine.find('/'), std::string::npos) << pathLine;
  EXPECT_NE(text.find("# 本配置文件位置：\r\n" + pathLine + "# 服务端口配置Ports：\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n[Ports]\r\nwebapiPort: 8989\r\nsocketioPort: 5000\r\n"), std::string::npos);
  EXPECT_EQ(qor::serverPort, "localhost:8989");
  EXPECT_EQ(qor::httpsWebapiPort, "9199");
  EXPECT_TRUE(qor::enableQuit);

  // The next start reads what is there and leaves the file as it is.
  const std::string edited = "[Ports]\r\nwebapiPort: 1\r\n[Access]\r\nenableQuit: false\r\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << edited;
  qor::httpsWebapiPort.clear();
  qor::getConfigPorts();
  EXPECT_EQ(readFile(file), edited);
  EXPECT_EQ(qor::serverPort, "localhost:1");
  EXPECT_FALSE(qor::enableQuit);
  EXPECT_EQ(qor::httpsWebapiPort, "");

  qor::log::setSink({});
}

}  // namespace
