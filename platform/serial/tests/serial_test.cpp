/*
 * Tests Port on Linux against a pseudo-terminal, with the test playing the far end on the master
 * side, and tests the failure paths on both systems. The fixture opens the slave with
 * kReaderTimeouts at 115200 baud. The cases then check that bytes pass raw, the total and interval
 * read time-outs, input flushing and exclusive opening. The timing cases use deadlines of hundreds
 * of milliseconds, so scheduler delays stay inside their margins.
 */
#include "platform/serial/serial.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using qor::serial::Port;
using qor::serial::Timeouts;

// Interval 300 ms, read 50 ms per byte plus 300, and write 50 ms per byte plus 300, so a silent
// 7-byte read lasts 650 ms.
constexpr Timeouts kReaderTimeouts{300, 50, 300, 50, 300};

TEST(Serial, ClosedOrMissingPortFails) {
  Port port;
  std::uint8_t b = 0;
  EXPECT_EQ(port.read(&b, 1), -1);
  EXPECT_EQ(port.write(&b, 1), -1);
  EXPECT_FALSE(port.flushInput());
  EXPECT_FALSE(port.setTimeouts(kReaderTimeouts));
  EXPECT_FALSE(port.setLine(9600));
#if defined(_WIN32)
  EXPECT_FALSE(port.open("COM8"));
#else
  ::setenv("QOR_SERIAL_COM8", "/nonexistent/tty", 1);
  // COM8 points at a missing path through its environment variable, so the result does not depend
  // on a real port.
  EXPECT_FALSE(port.open("COM8"));
  EXPECT_FALSE(port.open("/dev/null"));  // not a terminal
#endif
  EXPECT_FALSE(port.isOpen());
}

#if !defined(_WIN32)
using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair; the test plays the far end on the master side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    // ptsname returns a static buffer, so its text is copied into path_ at once.
    path_ = ::ptsname(master_);
    // Held open so the line stays up while the port under test closes and reopens.
    keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    ::tcgetattr(keep_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(keep_, TCSANOW, &tio);
  }
  ~Pty() {
    if (keep_ >= 0) ::close(keep_);
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  void send(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::vector<std::uint8_t> receive(std::size_t max) const {
    std::vector<std::uint8_t> out(max);
    pollfd p{master_, POLLIN, 0};
    // Waits up to one second for the port's bytes. Nothing arriving gives an empty vector, which
    // fails the comparison.
    if (::poll(&p, 1, 1000) <= 0) return {};
    const ssize_t k = ::read(master_, out.data(), max);
    out.resize(k > 0 ? static_cast<std::size_t>(k) : 0);
    return out;
  }

 private:
  int master_ = -1;
  int keep_ = -1;
  std::string path_;
};

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(SerialDevicePath, ComNamesMapToTtySUnlessOverridden) {
  ::unsetenv("QOR_SERIAL_COM3");
  EXPECT_EQ(qor::serial::devicePath("COM1"), "/dev/ttyS0");
  EXPECT_EQ(qor::serial::devicePath("COM3"), "/dev/ttyS2");
  ::setenv("QOR_SERIAL_COM3", "/tmp/reader", 1);
  EXPECT_EQ(qor::serial::devicePath("COM3"), "/tmp/reader");
  ::unsetenv("QOR_SERIAL_COM3");
  EXPECT_EQ(qor::serial::devicePath("/dev/pts/7"), "/dev/pts/7");
  EXPECT_EQ(qor::serial::devicePath("COMX"), "COMX");
  EXPECT_EQ(qor::serial::devicePath("COM"), "COM");
}

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path().empty());
    ASSERT_TRUE(port.open(pty.path()));
    ASSERT_TRUE(port.setTimeouts(kReaderTimeouts));
    ASSERT_TRUE(port.setLine(115200));
  }
  Pty pty;
  Port port;
};

TEST_F(SerialPty, WritesReachTheFarEndAndRepliesAreRead) {
  const std::vector<std::uint8_t> req{0xA5, 0x00, 0x11, 0x0A, 0x0D};
  ASSERT_EQ(port.write(req.data(), req.size()), 5);
  EXPECT_EQ(pty.receive(16), req);  // raw: no translation of CR or LF
  pty.send({1, 2, 3, 0x0A, 0x0D, 6, 7});
  std::uint8_t buf[7] = {};
  ASSERT_EQ(port.read(buf, 7), 7);
  EXPECT_EQ(buf[3], 0x0A);
  EXPECT_EQ(buf[4], 0x0D);
}

TEST_F(SerialPty, SilentLineEndsTheReadAfterTheTotalTimeout) {
  std::uint8_t buf[7];
  const auto t0 = Clock::now();
  // The result is 0 rather than -1, because a silent line is a time-out, not an error.
  EXPECT_EQ(port.read(buf, 7), 0);
  EXPECT_GE(msSince(t0), 600);  // 7 x 50 + 300 ms
}

TEST_F(SerialPty, PauseLongerThanTheIntervalEndsTheRead) {
  std::thread far([&] {
    // Three bytes, then a 450 ms gap, longer than the 300 ms interval, so the read returns 3
    // before the 650 ms total deadline.
    pty.send({1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    pty.send({4, 5, 6, 7});
  });
  std::uint8_t buf[10];
  EXPECT_EQ(port.read(buf, 7), 3);
  far.join();
}

TEST_F(SerialPty, ShortPausesAndALateFirstByteAreWaitedFor) {
  std::thread far([&] {
    // The interval limit does not run before the first byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // The first bytes come at 350 ms, past the interval but within the 650 ms total. The 100 ms
    // gap after them is under the interval, so all 7 are read.
    pty.send({1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.send({4, 5, 6, 7});
  });
  std::uint8_t buf[7];
  EXPECT_EQ(port.read(buf, 7), 7);
  far.join();
}

TEST_F(SerialPty, FlushDropsUnreadInput) {
  pty.send({9, 9, 9});
  // The pause lets the three bytes reach the port's input queue before the flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(port.flushInput());
  pty.send({1});
  std::uint8_t b = 0;
  ASSERT_EQ(port.read(&b, 1), 1);
  EXPECT_EQ(b, 1);
}

TEST_F(SerialPty, OpenIsExclusiveUntilClosed) {
  Port second;
  // flock conflicts between separate opens even within one process, so the second Port is refused.
  EXPECT_FALSE(second.open(pty.path()));
  EXPECT_FALSE(second.isOpen());
  port.close();
  EXPECT_TRUE(second.open(pty.path()));
  // port is now closed and cannot reopen while second holds the lock.
  EXPECT_FALSE(port.open(pty.path()));
  // Reopening an open port releases it first.
  EXPECT_TRUE(second.open(pty.path()));
}

#endif

}  // namespace
