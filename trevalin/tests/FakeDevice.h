// A serial device that records what the link does and answers each write with the next scripted
// reply, so the link's framing can be checked without a port.
#pragma once

#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "trevalin/ReaderLink.h"

namespace trevalin_test {

using Bytes = std::vector<std::uint8_t>;

// Parses hex byte tokens separated by whitespace, e.g. "AA 0B" gives {0xAA, 0x0B}. An empty string
// gives no bytes, and a token that is not hex makes stoul throw.
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string b;
  while (in >> b) out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
  return out;
}

class FakeDevice : public trevalin::SerialDevice {
 public:
  bool open(const std::string& name) override {
    events.push_back("open " + name);
    // The open attempt is recorded even when openable makes it fail.
    opened = openable;
    return opened;
  }
  void close() override {
    events.push_back("close");
    opened = false;
  }
  bool isOpen() const override { return opened; }
  void configure(std::size_t q, const qor::serial::Timeouts& t, std::uint32_t b) override {
    queue = q;
    timeouts = t;
    baud = b;
  }
  void flushInput() override {
    events.push_back("flush");
    input.clear();
  }
  // Records the size asked for, then hands out what is queued; it returns fewer bytes, or 0, when
  // input runs dry, as a timed-out read would.
  int read(std::uint8_t* buffer, std::size_t n) override {
    readSizes.push_back(n);
    std::size_t k = 0;
    for (; k < n && !input.empty(); ++k) {
      buffer[k] = input.front();
      input.pop_front();
    }
    return static_cast<int>(k);
  }
  int write(const std::uint8_t* data, std::size_t n) override {
    // A negative limit accepts the whole frame; otherwise, e.g. with limit 5 of 12 bytes, only 5
    // are taken and reported.
    const std::size_t k = writeLimit < 0 ? n : std::min(n, static_cast<std::size_t>(writeLimit));
    writes.emplace_back(data, data + k);
    // Every write, even a short one, takes the next reply and queues it behind any input that was
    // already waiting.
    if (!replies.empty()) {
      input.insert(input.end(), replies.front().begin(), replies.front().end());
      replies.pop_front();
    }
    return static_cast<int>(k);
  }

  bool openable = true;
  bool opened = false;
  int writeLimit = -1;
  std::size_t queue = 0;
  qor::serial::Timeouts timeouts{};
  std::uint32_t baud = 0;
  std::vector<std::string> events;
  std::vector<Bytes> writes;
  std::vector<std::size_t> readSizes;
  std::deque<Bytes> replies;  // one per write
  std::deque<std::uint8_t> input;
};

// The handshake answer the tests script for a good handshake.
inline const Bytes kHandshakeOk = hex("AA AA AA 96 69 00 04 00 00 90 94");

}  // namespace trevalin_test
