// The child-process facility against this test program itself, started in a child mode.
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <iostream>
#include <string>
#include <thread>

#include "cmake/tests/Eventually.h"
#include "platform/process/process.h"

namespace {

using qor::process::Child;
using qor::process::ReadResult;
using namespace std::chrono_literals;

// The arguments as UTF-8, as the parent passed them.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  // The command line is parsed again, because main's argv uses the ANSI code page and can lose
  // non-ASCII arguments.
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // With length -1 the count includes the terminating NUL, so the string holds len - 1
    // characters and the NUL goes into its own terminator slot.
    const int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w[i], -1, a.data(), len, nullptr, nullptr);
    out.push_back(a);
  }
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

// What the child does, chosen by its first argument.
int childMain(const std::string& mode, int argc, char** argv) {
#ifdef _WIN32
  // Binary mode stops CRLF translation both ways, so the \r in "hello\r\n" comes back unchanged.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (mode == "--child-args") {
    const auto args = arguments(argc, argv);
    // Starts past the program path and the mode. The brackets make an empty argument visible as
    // [].
    for (std::size_t i = 2; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
    return 0;
  }
  if (mode == "--child-echo") {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "long") {
        // 10,000 bytes, more than the reader's 4,096-byte buffer.
        std::cout << std::string(10000, 'x') << "\n" << std::flush;
      } else if (line == "two") {
        // Two lines in one flush, so the parent may get both in a single read.
        std::cout << "one\ntwo\n" << std::flush;
      } else {
        std::cout << "got:" << line << "\n" << std::flush;
      }
    }
    return 0;
  }
  if (mode == "--child-hang") {
    // Output without LF, then it waits for its input to end: the parent's readLine can only time
    // out, and the child never exits on its own.
    std::cout << "no line feed" << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  // Ends with no output, so the parent reads End.
  return 3;  // "--child-exit" and anything unknown: end at once
}

std::string self() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
#else
  // The /proc/self/exe link names this running program.
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// Whether the process has been reaped (Linux: no zombie left to wait for).
bool reaped(long pid) {
#ifdef _WIN32
  (void)pid;
  // On Windows this check always passes.
  return true;
#else
  // Succeeds only when no child with that pid is left to wait for; for a zombie, this call would
  // reap it and return its pid, failing the check.
  return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == -1;
#endif
}

bool alive(long pid) {
#ifdef _WIN32
  // A process that can no longer be opened is taken as not alive.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
#else
  // Signal 0 only tests existence; a zombie still exists, so the tests call this after the child
  // is reaped.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

std::unique_ptr<Child> startSelf(const std::string& mode, std::vector<std::string> more = {}) {
  // The mode becomes argv[1], which main checks to choose child mode.
  more.insert(more.begin(), mode);
  std::error_code ec;
  auto c = Child::start(self(), more, ec);
  // EXPECT rather than ASSERT, because an ASSERT cannot return a value; callers ASSERT on the
  // result.
  EXPECT_TRUE(c) << ec.message();
  return c;
}

std::string readOne(Child& c, ReadResult want = ReadResult::Line, std::chrono::milliseconds limit = 5s) {
  std::string line;
  std::error_code ec;
  EXPECT_EQ(c.readLine(line, Child::Clock::now() + limit, ec), want) << ec.message();
  return line;
}

TEST(Process, ArgumentsArriveInOrderAndUnchanged) {
  // A blank, an empty string, quotes, non-ASCII text and shell characters must all arrive
  // unchanged.
  auto c = startSelf("--child-args", {"path=/tmp/a b/photo.jpg", "", "\"quoted\"", "中文", "x;y|z"});
  ASSERT_TRUE(c);
  EXPECT_GT(c->id(), 0);
  for (const char* want : {"[path=/tmp/a b/photo.jpg]\n", "[]\n", "[\"quoted\"]\n", "[中文]\n", "[x;y|z]\n"}) {
    EXPECT_EQ(readOne(*c), want);
  }
  // After its last line the child exits, so its output ends.
  readOne(*c, ReadResult::End);
}

TEST(Process, LinesGoBothWaysThroughTheBuffer) {
  auto c = startSelf("--child-echo");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->write("hello\r\n"));
  EXPECT_EQ(readOne(*c), "got:hello\r\n");
  // A line longer than the buffer, and two lines that come in one piece.
  EXPECT_FALSE(c->write("long\ntwo\n"));
  // 10,001 bytes with the LF, assembled from several buffer fills.
  EXPECT_EQ(readOne(*c), std::string(10000, 'x') + "\n");
  EXPECT_EQ(readOne(*c), "one\n");
  EXPECT_EQ(readOne(*c), "two\n");
  // An answer nobody read is dropped, buffered or not.
  EXPECT_FALSE(c->write("two\n"));
  EXPECT_EQ(readOne(*c), "one\n");  // "two" now sits in the buffer
  EXPECT_FALSE(c->write("stale\n"));
  // The pause gives the child time to answer "stale", so discardPending drops both the buffered
  // "two" and that answer.
  std::this_thread::sleep_for(200ms);
  c->discardPending();
  EXPECT_FALSE(c->write("fresh\n"));
  // Getting the answer to "fresh" first shows that both stale answers were dropped.
  EXPECT_EQ(readOne(*c), "got:fresh\n");
  EXPECT_TRUE(c->running());
}

TEST(Process, AProgramThatCannotStartGivesTheError) {
  std::error_code ec;
  EXPECT_FALSE(Child::start("/nonexistent/Vizorel", {}, ec));
  EXPECT_TRUE(ec);
#ifndef _WIN32
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
#endif

  const auto plain =
      std::filesystem::temp_directory_path() / ("qor_process_plain_" + std::to_string(std::random_device{}()));
  // The temporary stream is closed at the end of this statement. The file is not executable, which
  // gives permission_denied on Linux.
  std::ofstream(plain) << "not a program\n";
  EXPECT_FALSE(Child::start(plain.string(), {}, ec));
  EXPECT_TRUE(ec);
#ifndef _WIN32
  EXPECT_EQ(ec, std::errc::permission_denied);
#endif
  std::filesystem::remove(plain);
}

TEST(Process, AnEndedChildIsReapedAndWritingToItFailsQuietly) {
  auto c = startSelf("--child-exit");
  ASSERT_TRUE(c);
  const long pid = c->id();
  readOne(*c, ReadResult::End);
  // eventually retries the check for up to 5 seconds.
  EXPECT_TRUE(qor::testsupport::eventually([&] { return !c->running(); }, 5s));
  EXPECT_TRUE(reaped(pid));
  // running() closed the pipes, so write reports broken_pipe without touching a pipe.
  EXPECT_TRUE(c->write("anyone?\n"));  // an error, and no SIGPIPE
}

TEST(Process, AHangingChildTimesOutAndIsKilledAndReaped) {
  auto c = startSelf("--child-hang");
  ASSERT_TRUE(c);
  const long pid = c->id();
  const auto t0 = std::chrono::steady_clock::now();
  // The child's bytes do arrive, but with no LF, so no line completes before the 300 ms limit.
  readOne(*c, ReadResult::TimedOut, 300ms);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  // kill also reaps, so alive and reaped below see no zombie.
  c->kill();
  EXPECT_FALSE(c->running());
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(c->write("x\n"));
}

TEST(Process, DestroyingAChildKillsIt) {
  long pid = 0;
  {
    auto c = startSelf("--child-hang");
    ASSERT_TRUE(c);
    // Leaving this scope runs ~Child, which kills and reaps the child.
    pid = c->id();
  }
  EXPECT_FALSE(alive(pid));
}

TEST(Process, ProgramNamesFollowThePlatform) {
#ifdef _WIN32
  EXPECT_EQ(qor::process::platformProgramName("./Vizorel/Vizorel.exe"), "./Vizorel/Vizorel.exe");
#else
  EXPECT_EQ(qor::process::platformProgramName("./Vizorel/Vizorel.exe"), "./Vizorel/Vizorel");
#endif
  // A name without ".exe" is unchanged on both platforms.
  EXPECT_EQ(qor::process::platformProgramName("./tool"), "./tool");
}

}  // namespace

int main(int argc, char** argv) {
  // One program serves as both test runner and child: an argv[1] starting with the 8 characters
  // "--child-" selects child mode before gtest sees the arguments.
  if (argc > 1 && std::strncmp(argv[1], "--child-", 8) == 0) return childMain(argv[1], argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
