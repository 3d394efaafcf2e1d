// Test fixture: the library runs on a simulated scanner bus.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/scanner/ScannerBus.h"
#include "velatrix/Image.h"
#include "velatrix/State.h"
#include "velatrix/Transport.h"
#include "velatrix/Velatrix.h"
#include "cmake/tests/Eventually.h"

#ifdef QOR_HAVE_PRINTS
#include "sim/scanner/Prints.h"
#endif

namespace velatrix_test {

using Page = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline Page page(const char* text) {
  Page p{};
  std::memcpy(p.data(), text, std::min<std::size_t>(std::strlen(text), p.size()));
  return p;
}

inline qor::sim::ScannerSpec scannerSpec(const char* code = "ABC1234") {
  qor::sim::ScannerSpec s;
  s.page0 = page(code);
  return s;
}

// An image of one grey value with `count` pixels of `special` after the first row.
inline Bytes imageWith(std::uint8_t base, std::uint8_t special, int count) {
  Bytes img(qor::sim::kImageBytes, base);
  for (int i = 0; i < count; ++i) img[256 + 37 * static_cast<std::size_t>(i)] = special;
  return img;
}

// A real print when the test data are there, else nullopt.
inline std::optional<Bytes> realPrint() {
#ifdef QOR_HAVE_PRINTS
  return qor::sim::loadPrint(std::string(QOR_SOURCE_DIR) + "/../shared/data/fvc2002-db2b/101_1.tif");
#else
  return std::nullopt;
#endif
}

using qor::testsupport::eventually;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.setHangScale(20);
    qor::velatrix::setTransport(&bus);
  }
  void TearDown() override {
    LIVESCAN_Close();
    LIVESCAN_EndCapture(0);
    qor::velatrix::CaptureBegun = false;
    qor::velatrix::setTransport(nullptr);
  }

  qor::sim::ScannerBus bus;
};

}  // namespace velatrix_test
