// QorCard with its data folder on a file system of its own, full or read-only: a tmpfs mounted in
// a mount namespace of this test, which the program inherits. Skipped where no mount namespace can
// be made.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "cmake/tests/HttpClient.h"
#include "cmake/tests/QorCardProcess.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Success is judged after the flush, since a buffered write only reaches the file, and can only
// fail, at that point.
bool writeText(const char* file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  return static_cast<bool>(out.flush());
}

// Makes this process's mounts its own (and so its children's); the reason when it cannot.
std::string enterMountNamespace() {
  // Static, so the namespace is entered once per process; later calls return the first result,
  // which is empty on success.
  static const std::string why = [] {
    if (unshare(CLONE_NEWNS) != 0) {
      // Without the privilege: a user namespace of its own, this user as its root.
      const uid_t uid = getuid();
      const gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
      // setgroups has to be denied before an unprivileged process may write gid_map; each map
      // makes id 0 in the namespace stand for this user.
      if (!writeText("/proc/self/setgroups", "deny") ||
          !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return std::string("the user namespace's maps cannot be written");
      }
    }
    // Makes every mount private, so the tmpfs mounted later stays inside this namespace and
    // nothing propagates in from the host.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return why;
}

class DataFolderMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = enterMountNamespace(); !why.empty()) {
      GTEST_SKIP() << "no mount namespace here (" << why << "), so no full or read-only data folder";
    }
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized test names contain '/', which cannot appear in a path component.
    std::replace(name.begin(), name.end(), '/', '_');
    root = stdfs::temp_directory_path() / ("qor_data_folder_" + name + "_" + std::to_string(getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(data());
    stdfs::create_directories(root / "work");
    stdfs::create_directories(root / "sim");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", root / "work" / "main.ico");
    // The work folder gets the icon the program loads, and the sim folder gets resident.json as
    // its state.json.
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "sim" / "samples" / "resident.json", root / "sim" / "state.json");
  }
  void TearDown() override {
    // The process is stopped first so that nothing still holds files in the mount.
    qorcard.reset();
    // MNT_DETACH lets the unmount succeed even while the mount is busy, so remove_all can then
    // clear the folder.
    if (mounted) umount2(data().c_str(), MNT_DETACH);
    if (!root.empty()) stdfs::remove_all(root);
  }

  stdfs::path data() const { return root / "app" / "Qoravint"; }

  void mountData(unsigned long flags) {
    // The 256k size keeps fill() quick; mode 0700 makes the tmpfs root accessible to its owner
    // only.
    ASSERT_EQ(mount("tmpfs", data().c_str(), "tmpfs", flags, "size=256k,mode=0700"), 0) << std::strerror(errno);
    mounted = true;
  }

  // Fills the data folder's file system to the last byte.
  void fill() {
    const int fd = ::open((data() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Writes 4096-byte blocks until one fails; the saved errno then has to be ENOSPC, which shows
    // the file system is full rather than failing for another reason.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }

  void start(std::vector<std::pair<std::string, std::string>> environment) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Appended to any existing ASAN_OPTIONS; verify_asan_link_order=0 lets ASan run when a library
    // is preloaded before it.
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    environment.push_back({"ASAN_OPTIONS", asan});
    environment.push_back({"QORSIM_DIR", (root / "sim").string()});
    environment.push_back({"LD_LIBRARY_PATH", QOR_SIM_DIR});
    qorcard = std::make_unique<qortest::QorCardProcess>(qortest::QorCardProcess::Options{
        .appData = (root / "app").string(), .workDir = (root / "work").string(), .environment = environment});
    ASSERT_TRUE(qorcard->started());
  }

  // The names in the data folder, compared before and after a run to see what the program created.
  std::set<std::string> dataFiles() const {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(data())) names.insert(e.path().filename().string());
    return names;
  }

  stdfs::path root;
  bool mounted = false;
  std::unique_ptr<qortest::QorCardProcess> qorcard;
};

struct UnwritableCase {
  const char* name;
  bool readOnly;  // else full
  // The strerror text expected inside the log line.
  std::string why;
  friend void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }
};

class UnwritableDataFolder : public DataFolderMount, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableDataFolder, RunsOnTheDefaultsAndSaysWhy) {
  mountData(GetParam().readOnly ? MS_RDONLY : 0);
  if (!GetParam().readOnly) {
    ASSERT_NO_FATAL_FAILURE(fill());
  }
  // The default ports may be anyone's here: it binds none.
  start({{"LD_PRELOAD", std::string(QOR_BINARY_DIR) + "/bin/libqor_write_kill_shim.so"}, {"QORKILL_NOBIND", "1"}});
  ASSERT_TRUE(qorcard->readUntil("服务启动", 20s)) << qorcard->output();
  // The exact line expected: the failed write with its path and the EROFS or ENOSPC text.
  const std::string line = "config.ini: cannot be written, using the defaults (write " +
                           (data() / "config.ini").string() + ": " + GetParam().why + ")\n";
  EXPECT_NE(qorcard->output().find(line), std::string::npos) << qorcard->output();
  // A listen line for localhost:8989 shows the program fell back to the default port.
  EXPECT_TRUE(qorcard->readUntil("listen tcp localhost:8989: ", 20s)) << qorcard->output();
  qorcard->terminate();
  EXPECT_EQ(qorcard->waitExit(20s), 0) << qorcard->output();
  // Nothing was left under the config name.
  EXPECT_FALSE(stdfs::exists(data() / "config.ini"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableDataFolder,
                         ::testing::Values(UnwritableCase{"readOnly", true, std::strerror(EROFS)},
                                           UnwritableCase{"full", false, std::strerror(ENOSPC)}));

TEST_F(DataFolderMount, AFullDiskLeavesNothingOfACardRead) {
  mountData(0);
  const std::uint16_t http = qor::testing::freePort();
  std::ofstream(data() / "config.ini") << "[Ports]\nwebapiPort: " << http
                                       << "\nsocketioPort: 0\n[Https]\nwebapiPort: " << qor::testing::freePort()
                                       << "\n[Access]\nLocalhostOnly: true\n";
  std::ofstream(data() / "inited") << "hello";
  ASSERT_NO_FATAL_FAILURE(fill());
  // The snapshot is taken after filling, so any difference afterwards comes from the run.
  const auto before = dataFiles();

  start({});
  ASSERT_TRUE(qorcard->readUntil("http server started on 127.0.0.1:" + std::to_string(http), 20s)) << qorcard->output();
  qor::testing::Client c(http, false, 20s);
  ASSERT_EQ(c.get("/api/SetPort?port=1001").status, 200);
  const auto reply = nlohmann::json::parse(c.get("/api/ReadMsg?cardImg=1").body, nullptr, false);
  EXPECT_EQ(reply.value("code", ""), "0") << reply;
  // With no space left, the reply's retmsg carries the wlt-file creation error and photobase64 is
  // empty.
  EXPECT_NE(reply.value("retmsg", "").find("创建wlt文件错误"), std::string::npos) << reply;
  EXPECT_EQ(reply.value("photobase64", "x"), "");
  qorcard->terminate();
  EXPECT_EQ(qorcard->waitExit(20s), 0) << qorcard->output();

  // The lock file is the only new name: the failed read left no partial file behind.
  auto expected = before;
  expected.insert("QorCard.lock");
  EXPECT_EQ(dataFiles(), expected);
}

}  // namespace
