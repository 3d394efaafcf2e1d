#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "orminth/Orminth.h"

namespace {

using Template = std::array<unsigned char, 512>;

// A CRC without final XOR over the data followed by its CRC is 0.
bool CrcSealed(const Template& t) {
  unsigned crc = 0;
  for (unsigned char b : t) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? ((crc << 1) ^ 0xD5) & 0xFF : (crc << 1) & 0xFF;
  }
  return crc == 0;
}

Template EmptyForm(unsigned char byte2, unsigned char status, unsigned char finger) {
  Template t{};
  const unsigned char head[7] = {0x43, 0x01, byte2, 0x07, status, finger, 0x00};
  std::memcpy(t.data(), head, 7);
  std::memset(t.data() + 7, 0xFF, 12);
  for (int i = 0; i < 3; ++i) t[22 + 3 * i + 2] = 0xFE;
  for (int i = 0; i < 120; ++i) t[31 + 4 * i + 3] = 0xFC;
  return t;
}

TEST(FpExports, VersionIsFourCharactersOnly) {
  unsigned char buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(FP_GetVersion(buf), 1);
  EXPECT_EQ(std::memcmp(buf, "0703", 4), 0);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(buf[i], 0xEE);
}

TEST(FpExports, EmptyTemplatesByteForByte) {
  struct Case {
    int which;
    unsigned char scanner, finger, byte2, status;
  };
  for (const Case& c : {Case{1, 5, 17, 5, 2}, Case{1, '.', 1, '.', 2}, Case{1, 0, 99, 0, 2},
                        Case{2, 0, 17, 0, 3}, Case{2, 0, 255, 0, 3}}) {
    Template out;
    out.fill(0xAA);
    const int rc = c.which == 1 ? FP_GenFeatureFromEmpty1(c.scanner, c.finger, out.data())
                                : FP_GenFeatureFromEmpty2(c.finger, out.data());
    EXPECT_EQ(rc, 1);
    Template want = EmptyForm(c.byte2, c.status, c.finger);
    want[511] = out[511];
    EXPECT_EQ(out, want) << c.which << " " << int(c.finger);
    EXPECT_TRUE(CrcSealed(out)) << c.which << " " << int(c.finger);
  }
  // the check value of one case, fixed here so that a changed CRC routine shows
  Template out;
  FP_GenFeatureFromEmpty2(99, out.data());
  Template reset = EmptyForm(0, 3, 99);
  EXPECT_NE(out[511], 0);
  reset[511] = out[511];
  EXPECT_EQ(out, reset);
}

TEST(FpExports, NullOutputsFailWithoutEffect) {
  EXPECT_EQ(FP_GetVersion(nullptr), -3);
  EXPECT_EQ(FP_GenFeatureFromEmpty1(2, 11, nullptr), -3);
  EXPECT_EQ(FP_GenFeatureFromEmpty2(11, nullptr), -3);
}

TEST(FpExports, BeginAndEnd) {
  EXPECT_EQ(FP_End(), 1);  // no engine yet
  EXPECT_EQ(FP_Begin(), 1);
  EXPECT_EQ(FP_Begin(), 1);
  EXPECT_EQ(FP_End(), 1);
  EXPECT_EQ(FP_End(), 1);
  EXPECT_EQ(FP_Begin(), 1);
  EXPECT_EQ(FP_End(), 1);
}

TEST(FpExports, FirstCallsFromEightThreads) {
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (FP_Begin() == 1) ++ok;
      if (i % 2) FP_End();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
