/*
 * Implements Port on Linux with a raw, non-blocking termios descriptor. open takes an exclusive
 * flock plus TIOCEXCL and switches the line to raw mode. setTimeouts only stores the values; read
 * and write turn them into poll deadlines on each call. read combines a total deadline (per byte
 * times n, plus the constant) with an interval deadline that restarts after each received chunk,
 * while write has only the total deadline. The descriptor and the stored time-outs in Impl are the
 * state shared between calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/serial/serial.h"

namespace qor::serial {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until t, clamped at 0, so a passed deadline stops the caller instead of giving
// poll a negative, unlimited wait.
int msUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Only rates in the table are accepted. Any other rate, such as 14400, makes setLine fail without
// touching the line.
bool speedOf(std::uint32_t baud, speed_t& out) {
  struct Rate {
    std::uint32_t baud;
    speed_t speed;
  };
  static constexpr Rate kRates[] = {
      {1200, B1200},   {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const Rate& r : kRates) {
    if (r.baud == baud) {
      out = r.speed;
      return true;
    }
  }
  return false;
}

// n of "COMn", or 0 when the name has another form.
int comNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
  int n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

}  // namespace

struct Port::Impl {
  int fd = -1;
  Timeouts timeouts{};
};

std::string devicePath(const std::string& name) {
  const int n = comNumber(name);
  if (n <= 0) return name;
  const std::string var = "QOR_SERIAL_COM" + std::to_string(n);
  if (const char* over = std::getenv(var.c_str()); over != nullptr && *over != '\0') return over;
  return "/dev/ttyS" + std::to_string(n - 1);
}

Port::Port() : impl_(std::make_unique<Impl>()) {}

Port::~Port() { close(); }

bool Port::open(const std::string& name) {
  close();
  const std::string path = devicePath(name);
  // O_NONBLOCK lets read and write return at once, so poll can enforce the time-outs. O_NOCTTY
  // keeps the port from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Exclusive: the advisory lock also holds against root, which TIOCEXCL does not.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !::isatty(fd)) {
    ::close(fd);
    return false;
  }
  ::ioctl(fd, TIOCEXCL);
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    // Raw bytes: no echo, no line editing, no translation; reads are driven by poll.
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver. VMIN and VTIME at 0
    // make read return whatever is buffered, even nothing.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  // If tcgetattr fails, the port still opens, with its previous settings.
  impl_->fd = fd;
  return true;
}

void Port::close() {
  int& fd = impl_->fd;
  // TIOCNXCL lifts the exclusive mode before the descriptor is closed.
  if (fd >= 0) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);  // also releases the lock
    fd = -1;
  }
}

bool Port::isOpen() const { return impl_->fd >= 0; }

bool Port::setQueues(std::size_t, std::size_t) {
  // The kernel sizes its own buffers.
  return isOpen();
}

bool Port::setTimeouts(const Timeouts& t) {
  if (!isOpen()) return false;
  // The values are only stored here; read and write fetch them afresh on each call.
  impl_->timeouts = t;
  return true;
}

bool Port::setLine(std::uint32_t baud) {
  if (!isOpen()) return false;
  termios tio{};
  if (::tcgetattr(impl_->fd, &tio) != 0) return false;
  speed_t speed{};
  if (!speedOf(baud, speed)) return false;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  // Clears the size, parity and two-stop bits, then sets 8 bits, giving 8N1. Other flags, such as
  // flow control, stay as they were.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8;
  return ::tcsetattr(impl_->fd, TCSANOW, &tio) == 0;
}

bool Port::flushInput() {
  if (!isOpen()) return false;
  return ::tcflush(impl_->fd, TCIFLUSH) == 0;
}

int Port::read(void* buffer, std::size_t n) {
  if (!isOpen()) return -1;
  const int fd = impl_->fd;
  const Timeouts& timeouts = impl_->timeouts;
  auto* out = static_cast<unsigned char*>(buffer);
  // When per-byte and constant are both 0, there is no total limit, and only the interval limit
  // can end the wait.
  const bool totalLimited = timeouts.readPerByteMs != 0 || timeouts.readConstantMs != 0;
  // With the tests' values, 7 bytes at 50 ms plus 300 ms puts the deadline 650 ms after the call.
  const Clock::time_point end =
      Clock::now() +
      std::chrono::milliseconds(static_cast<std::uint64_t>(timeouts.readPerByteMs) * n + timeouts.readConstantMs);
  std::size_t got = 0;
  Clock::time_point lastByte{};
  while (got < n) {
    // -1 tells poll to wait without limit.
    int wait = totalLimited ? msUntil(end) : -1;
    // The interval limit starts with the first byte received.
    if (got > 0 && timeouts.readIntervalMs != 0) {
      // The interval deadline is the last byte's time plus the interval. The tighter of it and the
      // total deadline wins.
      const int gap = msUntil(lastByte + std::chrono::milliseconds(timeouts.readIntervalMs));
      wait = wait < 0 ? gap : std::min(wait, gap);
    }
    // A reached deadline returns the bytes gathered so far, possibly 0.
    if (wait == 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A poll time-out counts the same as a reached deadline.
    if (r == 0) break;
    const ssize_t k = ::read(fd, out + got, n - got);
    // poll can report readiness and read still return EAGAIN, in which case the loop polls again.
    if (k > 0) {
      got += static_cast<std::size_t>(k);
      lastByte = Clock::now();
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      // Hung up or failed: nothing more arrives, yet the caller still waits out its time-outs
      // as it would on a silent line.
      if (k < 0 && errno != EIO) return got > 0 ? static_cast<int>(got) : -1;
      // With no deadline, the wait would never end, so the read returns now. Otherwise it sleeps
      // at most 10 ms per pass until a deadline is reached.
      if (wait < 0) break;
      ::poll(nullptr, 0, std::min(wait, 10));
    }
  }
  return static_cast<int>(got);
}

int Port::write(const void* data, std::size_t n) {
  if (!isOpen()) return -1;
  const int fd = impl_->fd;
  const Timeouts& timeouts = impl_->timeouts;
  const auto* in = static_cast<const unsigned char*>(data);
  // write has no interval limit. Without a total limit, it waits on POLLOUT for as long as the
  // device takes.
  const bool limited = timeouts.writePerByteMs != 0 || timeouts.writeConstantMs != 0;
  const Clock::time_point end =
      Clock::now() +
      std::chrono::milliseconds(static_cast<std::uint64_t>(timeouts.writePerByteMs) * n + timeouts.writeConstantMs);
  std::size_t put = 0;
  while (put < n) {
    // The write is tried first, and poll is used only when the kernel buffer is full or the call
    // was interrupted.
    const ssize_t k = ::write(fd, in + put, n - put);
    if (k > 0) {
      put += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EINTR) return put > 0 ? static_cast<int>(put) : -1;
    const int wait = limited ? msUntil(end) : -1;
    if (wait == 0) break;
    pollfd p{fd, POLLOUT, 0};
    // A poll time-out ends the write with the bytes accepted so far. A poll error falls through
    // and the write is retried.
    if (::poll(&p, 1, wait) == 0) break;
  }
  return static_cast<int>(put);
}

}  // namespace qor::serial
