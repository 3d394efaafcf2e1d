/*
 * Tests for the file-system helpers, each working in a temporary folder named with a per-process
 * tag and removed afterwards. FsJoin builds a root holding a www folder and, beside it, a secret
 * file; this shows which joins stay in www and which are refused, including symbolic links on
 * POSIX. The other tests cover UTF-8 round trips, folder creation and its modes, the
 * application-data fallbacks, owner-only writes, and atomic writes with their failure steps.
 */
#include "platform/fs/fs.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "cmake/tests/ReadFile.h"

namespace {

namespace stdfs = std::filesystem;
using qor::fs::joinInside;

// Test processes run side by side and share the temp folder: each gets folders of its own.
std::string uniqueTag() {
  // Static, so every caller in one process gets the same tag; two draws make a clash between
  // processes unlikely.
  static const std::string tag = std::to_string(std::random_device{}()) + "_" + std::to_string(std::random_device{}());
  return tag;
}

class FsJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            ("qor_fs_test_" + uniqueTag() + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover of an earlier run is removed before the layout is made.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "www" / "sub");
    std::ofstream(root_ / "www" / "index.html") << "hi";
    std::ofstream(root_ / "secret.txt") << "no";
  }
  void TearDown() override { stdfs::remove_all(root_); }
  stdfs::path www() const { return root_ / "www"; }
  stdfs::path root_;
};

TEST_F(FsJoin, AcceptsPathsInsideTheRoot) {
  // The empty path and a non-ASCII name are accepted too; ./sub/new.txt need not exist.
  for (const char* rel : {"index.html", "sub", "sub/../index.html", "./sub/new.txt", "", "新建.txt"}) {
    auto p = joinInside(www(), rel);
    ASSERT_TRUE(p.has_value()) << rel;
    // joinInside builds on the canonical root, so the prefix is compared with canonical(www)
    // rather than with www itself.
    const std::string base = stdfs::canonical(www()).string();
    EXPECT_EQ(p->string().compare(0, base.size(), base), 0) << rel;
  }
  EXPECT_EQ(*joinInside(www(), "index.html"), stdfs::canonical(www()) / "index.html");
}

TEST_F(FsJoin, RefusesEverythingOutside) {
  // "%2e%2e/x" reaches the join as "../x" once the caller has decoded it.
  for (const char* rel : {"../x", "..", "sub/../../secret.txt", "../www/../secret.txt", "/etc/passwd", "//x"}) {
    EXPECT_FALSE(joinInside(www(), rel).has_value()) << rel;
  }
#if defined(_WIN32)
  // "C:x" has a drive but no root folder, so the root-name check, not is_absolute, refuses it.
  for (const char* rel : {"C:\\Windows", "C:x", "\\x", "..\\x", "sub\\..\\..\\x"}) {
    EXPECT_FALSE(joinInside(www(), rel).has_value()) << rel;
  }
#endif
  // An embedded NUL is refused before the text is turned into a path.
  EXPECT_FALSE(joinInside(www(), std::string_view("a\0b", 3)).has_value());
}

#if !defined(_WIN32)
TEST_F(FsJoin, RefusesSymlinksThatLeave) {
  stdfs::create_symlink(root_, www() / "up");
  stdfs::create_symlink(root_ / "secret.txt", www() / "s.txt");
  stdfs::create_symlink(www() / "sub", www() / "inside");
  EXPECT_FALSE(joinInside(www(), "up/secret.txt").has_value());
  EXPECT_FALSE(joinInside(www(), "s.txt").has_value());
  EXPECT_FALSE(joinInside(www(), "up").has_value());
  // The link stays inside, and the missing x after it is allowed.
  EXPECT_TRUE(joinInside(www(), "inside/x").has_value());
}
#endif

TEST(Fs, Utf8PathsRoundTrip) { EXPECT_EQ(qor::fs::toUtf8(qor::fs::fromUtf8("照片/张三.bmp")), "照片/张三.bmp"); }

TEST(Fs, CreatesFoldersWithParents) {
  const auto base = stdfs::temp_directory_path() / ("qor_fs_mkdir_test_" + uniqueTag());
  stdfs::remove_all(base);
  std::error_code ec;
  EXPECT_TRUE(qor::fs::createDirectories(base / "a" / "b" / "c", ec)) << ec.message();
  EXPECT_TRUE(qor::fs::createDirectories(base / "a" / "b" / "c", ec));  // exists already
  std::ofstream(base / "file") << "x";
  // A file standing where a parent folder should be makes creation fail.
  EXPECT_FALSE(qor::fs::createDirectories(base / "file" / "d", ec));
  stdfs::remove_all(base);
}

TEST(Fs, AnOwnerOnlyFolderIsMadePrivateAndAnExistingOneKeepsItsMode) {
  const auto base = stdfs::temp_directory_path() / ("qor_fs_owner_dir_test_" + uniqueTag());
  stdfs::remove_all(base);
  std::error_code ec;
#ifndef _WIN32
  // A fixed umask of 022 makes the expected modes known: 0755 for parents and 0700 for the
  // owner-only folder.
  const mode_t before = umask(022);
#endif
  EXPECT_TRUE(qor::fs::createOwnerOnlyDirectory(base / "a" / "Qoravint", ec)) << ec.message();
  // Made with the umask's 0755, to show below that an existing folder keeps its mode.
  stdfs::create_directories(base / "open");
#ifndef _WIN32
  umask(before);
  EXPECT_EQ(stdfs::status(base / "a").permissions(), stdfs::perms(0755));
  EXPECT_EQ(stdfs::status(base / "a" / "Qoravint").permissions(), stdfs::perms::owner_all);
  EXPECT_TRUE(qor::fs::createOwnerOnlyDirectory(base / "open", ec));
  EXPECT_EQ(stdfs::status(base / "open").permissions(), stdfs::perms(0755));
#endif
  std::ofstream(base / "file") << "x";
  // A file at the name, or a path beneath a file, fails rather than counting as a folder.
  EXPECT_FALSE(qor::fs::createOwnerOnlyDirectory(base / "file", ec));
  EXPECT_FALSE(qor::fs::createOwnerOnlyDirectory(base / "file" / "d", ec));
  stdfs::remove_all(base);
}

TEST(Fs, ProgramAndDataFolders) {
  EXPECT_TRUE(stdfs::is_directory(qor::fs::programDir()));
  EXPECT_FALSE(qor::fs::appDataDir().empty());
  // The application-data folder must never be a root.
  EXPECT_NE(qor::fs::appDataDir(), qor::fs::appDataDir().root_path());
}

#if !defined(_WIN32)
TEST(Fs, AppDataFallbacks) {
  const char* saved = std::getenv("APPDATA");
  const std::string keep = saved ? saved : "";
  // Each step unsets the variable before it so the next fallback is reached: APPDATA, then
  // XDG_CONFIG_HOME, then HOME.
  setenv("APPDATA", "/data/app", 1);
  EXPECT_EQ(qor::fs::appDataDir(), "/data/app");
  unsetenv("APPDATA");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(qor::fs::appDataDir(), "/xdg");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(qor::fs::appDataDir(), "/home/u/.config");
  // A HOME of / skips to the per-user folder under /tmp, whose parent is not the root.
  setenv("HOME", "/", 1);
  EXPECT_NE(qor::fs::appDataDir().parent_path(), "/");
  if (saved) setenv("APPDATA", keep.c_str(), 1);
}
#endif

}  // namespace

namespace {

TEST(Fs, OwnerOnlyFilesReplaceTheContentAndNarrowAnOlderMode) {
  const auto base = stdfs::temp_directory_path() / ("qor_fs_private_test_" + uniqueTag());
  stdfs::create_directories(base);
  const auto file = base / "photo.jpg";
  std::ofstream(file) << "an older, longer content";
  // others_read gives the older file a wider mode, for writeOwnerOnly to narrow.
  stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_read);
  // Four bytes with an embedded NUL and a non-text byte are written; a false error_code means
  // success.
  EXPECT_FALSE(qor::fs::writeOwnerOnly(file, std::string("\xff\xd8\0x", 4)));
  std::string got;
  {
    std::ifstream in(file, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(got, std::string("\xff\xd8\0x", 4));
#ifndef _WIN32
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
#endif
  // A missing parent folder is not created, so the write fails.
  EXPECT_TRUE(qor::fs::writeOwnerOnly(base / "missing" / "x", "y"));
  stdfs::remove_all(base);
}

}  // namespace

namespace {

TEST(Fs, AtomicWritesReplaceTheFileWholeOrLeaveItAsItWas) {
  const auto base = stdfs::temp_directory_path() / ("qor_fs_atomic_test_" + uniqueTag());
  stdfs::remove_all(base);
  stdfs::create_directories(base);
  const auto file = base / "config.ini";
  const auto tmp = qor::fs::atomicTempFile(file);
  EXPECT_EQ(tmp.filename(), "config.ini.tmp");

  // New, then over an older, longer content and a leftover of an interrupted write.
  EXPECT_FALSE(qor::fs::writeAtomically(file, "first version"));
  EXPECT_EQ(qor::testsupport::readFile(file), "first version");
  // A leftover temporary file must be replaced, not appended to or kept.
  std::ofstream(tmp) << "half of an earl";
  EXPECT_FALSE(qor::fs::writeAtomically(file, std::string("\0ne", 3)));
  EXPECT_EQ(qor::testsupport::readFile(file), std::string("\0ne", 3));
  EXPECT_FALSE(stdfs::exists(tmp));
#ifndef _WIN32
  // The default perm gives the owner read and write only.
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
#endif
  // A working file, not waited for on the disk: the same file all the same.
  const auto photo = base / "photo.wlt";
  EXPECT_FALSE(qor::fs::writeAtomically(photo, "whole", stdfs::perms(0600), nullptr, qor::fs::Flush::No));
  EXPECT_EQ(qor::testsupport::readFile(photo), "whole");
  EXPECT_FALSE(stdfs::exists(qor::fs::atomicTempFile(photo)));

  // The name cannot be replaced (a folder holds it): the error, and no temporary file is left.
  const auto owner = stdfs::perms::owner_read | stdfs::perms::owner_write;
  auto step = qor::fs::WriteStep::Create;
  stdfs::create_directories(base / "taken" / "inside");
  // Renaming over a folder fails, so the step is Create and the folder's contents are untouched.
  EXPECT_TRUE(qor::fs::writeAtomically(base / "taken", "x", owner, &step));
  EXPECT_EQ(step, qor::fs::WriteStep::Create);
  EXPECT_TRUE(stdfs::is_directory(base / "taken" / "inside"));
  EXPECT_FALSE(stdfs::exists(qor::fs::atomicTempFile(base / "taken")));
  // No folder to write in.
  EXPECT_TRUE(qor::fs::writeAtomically(base / "missing" / "x", "y", owner, &step));
  EXPECT_EQ(step, qor::fs::WriteStep::Create);
#ifndef _WIN32
  // No room for the bytes (a file size limit in place of a full disk).
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Past the limit the kernel raises SIGXFSZ; with the signal ignored, the failure comes back from
  // write as EFBIG instead.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = before;
  tiny.rlim_cur = 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const std::error_code full = qor::fs::writeAtomically(file, "more than two bytes", owner, &step);
  // The limit and the handler are restored right after the call, so later steps are unaffected.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(full, std::errc::file_too_large);
  // step was left at Create above, so Write here can only come from this failure.
  EXPECT_EQ(step, qor::fs::WriteStep::Write);
  EXPECT_FALSE(stdfs::exists(tmp));
#endif
  // After every failure the file still holds the second write's content.
  EXPECT_EQ(qor::testsupport::readFile(file), std::string("\0ne", 3));
  stdfs::remove_all(base);
}

}  // namespace
