// The exports as a host sees them, with the identity-card stand-in and no reader attached.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/charset/charset.h"
#include "trevalin/Trevalin.h"
#include "trevalin/tests/SimState.h"

namespace {

using trevalin_test::SimState;

class Exports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if !defined(_WIN32)
    // No serial device behind any port number.
    for (int n = 1; n <= 8; ++n) {
      trevalin_test::setEnv(("QOR_SERIAL_COM" + std::to_string(n)).c_str(), "/nonexistent/tty");
    }
#endif
  }
  void SetUp() override {
    // A known start: not ready, no port, and COM2, which names no device here (also not under
    // Wine, whose COM1 may be a real line of the machine).
    TKV_Close(0);
    ASSERT_EQ(TKV_Init(2, 115200), 0);
    sim.clearCalls();
  }
  SimState sim{"exports"};
};

std::vector<unsigned char> filled(std::size_t n) { return std::vector<unsigned char>(n, 0xEE); }

bool untouched(const std::vector<unsigned char>& v) {
  for (unsigned char b : v) {
    if (b != 0xEE) return false;
  }
  return true;
}

TEST_F(Exports, WithoutAReaderEveryCommandFailsAndWritesNothing) {
  const unsigned char key[6] = {1, 2, 3, 4, 5, 6};
  const unsigned char block[16] = {};
  auto out = filled(16);
  unsigned char length = 0xEE;
  EXPECT_EQ(TKV_Beep2(3), 0);
  EXPECT_EQ(TKV_Led(1), 0);
  EXPECT_EQ(TKV_LoadKey(1, 2, key), 0);
  EXPECT_EQ(TKV_Authenticate(1, 2), 0);
  EXPECT_EQ(TKV_GT_Halt(), 0);
  EXPECT_EQ(TKV_GT_Reset(), 0);
  EXPECT_EQ(TKV_WriteMefire(4, block), 0);
  EXPECT_EQ(TKV_ReadMefire(4, out.data()), 0);
  for (int type : {1, 2, 4}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(TKV_LookupCard(type, out.data(), &length), 0);
  }
  EXPECT_TRUE(untouched(out));
  EXPECT_EQ(length, 0xEE);
  EXPECT_EQ(TKV_Close(0), 1);
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(Exports, InitFailsOutsidePortsOneToEightAndWithoutAReader) {
  EXPECT_EQ(TKV_Init(0, 9600), 0);
  EXPECT_EQ(TKV_Init(9, 9600), 0);
  EXPECT_EQ(TKV_Init(2, 115200), 0);
  EXPECT_EQ(TKV_Beep2(1), 0);
}

TEST_F(Exports, NullPointersFailWithoutCallingAnything) {
  unsigned char out[8];
  unsigned char length = 0;
  EXPECT_EQ(TKV_LoadKey(1, 2, nullptr), 0);
  EXPECT_EQ(TKV_WriteMefire(1, nullptr), 0);
  EXPECT_EQ(TKV_ReadMefire(1, nullptr), 0);
  EXPECT_EQ(TKV_ReadMefire(0xFF, nullptr), 0);
  EXPECT_EQ(TKV_ReadSAMID(nullptr), 0);
  for (int type : {1, 3}) {
    EXPECT_EQ(TKV_LookupCard(type, nullptr, &length), 0);
    EXPECT_EQ(TKV_LookupCard(type, out, nullptr), 0);
  }
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(Exports, UnknownCardTypeWritesNothing) {
  auto out = filled(8);
  unsigned char length = 0xEE;
  for (int type : {0, 5, 0x105}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(TKV_LookupCard(type, out.data(), &length), 0);
  }
  EXPECT_TRUE(untouched(out));
  EXPECT_EQ(length, 0xEE);
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(Exports, IdCardRecordOfTheSampleCard) {
  auto out = filled(1300);
  // Only the low byte of the block counts.
  EXPECT_EQ(TKV_ReadMefire(0x7FF, out.data()), 531);
  auto text = [&](std::size_t offset, std::size_t width) {
    const char* p = reinterpret_cast<const char*>(out.data() + offset);
    return qor::charset::gbkToUtf8(std::string(p, strnlen(p, width)));
  };
  EXPECT_EQ(text(0, 30), "张三丰");
  EXPECT_EQ(text(30, 6), "男");
  EXPECT_EQ(text(36, 20), "汉");
  EXPECT_EQ(text(56, 16), "19800512");
  EXPECT_EQ(text(72, 70), "北京市东城区正义路2号");
  EXPECT_EQ(text(142, 36), "110101198005120018");
  EXPECT_EQ(text(178, 30), "北京市公安局东城分局");
  EXPECT_EQ(text(208, 32), "20150601-20350601");
  const std::string photo = text(240, 255);
  EXPECT_TRUE(std::filesystem::exists(photo)) << photo;
  // 1,264 bytes written although the answer is 531.
  for (std::size_t i = 495; i < 1264; ++i) ASSERT_EQ(out[i], 0) << i;
  for (std::size_t i = 1264; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
  EXPECT_EQ(sim.calls(),
            (std::vector<std::string>{"Qor_OpenPort(2) = 0", "Qor_StartFindIDCard(2, 0) = 0",
                                      "Qor_SelectIDCard(2, 0) = 0", "Qor_ReadMsg(2, 0) = 0", "Qor_ClosePort(2) = 0"}));
}

TEST_F(Exports, IdCardRecordFromTheLibrarysBytes) {
  std::vector<std::uint8_t> record(531, 0);
  const std::string name = qor::charset::utf8ToGbk("李四");
  std::memcpy(record.data(), name.data(), name.size());
  record[32] = '2';
  std::memcpy(record.data() + 36, "57", 2);
  sim.record(record);
  std::vector<unsigned char> out(1264, 0xEE);
  ASSERT_EQ(TKV_ReadMefire(0xFF, out.data()), 531);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 4), name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 30), 2), qor::charset::utf8ToGbk("女"));
  for (std::size_t i = 36; i < 56; ++i) EXPECT_EQ(out[i], 0) << i;
}

// n bytes counting up from first through the letters and digits, so that a field read from the
// wrong offset or cut at the wrong width shows.
std::string run(char first, std::size_t n) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kAlphabet[(kAlphabet.find(first) + i) % kAlphabet.size()];
  return out;
}

TEST_F(Exports, IdCardRecordFieldByFieldAtFullWidth) {
  // The 531-byte read record with every field filled to its whole width and no terminator.
  std::vector<std::uint8_t> read(531, 0);
  auto put = [&](std::size_t offset, const std::string& bytes) {
    ASSERT_LE(offset + bytes.size(), read.size());
    std::memcpy(read.data() + offset, bytes.data(), bytes.size());
  };
  put(0, run('A', 32));            // name
  put(32, "0002");                 // sex: 2, read within its 4 bytes only
  put(36, "000056");               // nation: 56, not joined with the digits of the date after it
  put(42, run('0', 18));           // date of birth
  put(60, run('a', 72));           // address
  put(132, run('5', 38));          // identity number
  put(170, run('K', 32));          // issuing authority
  put(202, run('0', 18));          // start of validity
  put(220, run('q', 18));          // end of validity
  put(238, std::string(38, '#'));  // not read
  put(276, run('P', 255));         // photo file name
  sim.record(read);

  std::vector<unsigned char> out(1300, 0xEE);
  ASSERT_EQ(TKV_ReadMefire(0xFF, out.data()), 531);

  std::vector<unsigned char> expected(1264, 0);
  auto at = [&](std::size_t offset, const std::string& bytes) {
    std::memcpy(expected.data() + offset, bytes.data(), bytes.size());
  };
  at(0, run('A', 30));
  at(30, qor::charset::utf8ToGbk("女"));
  at(36, qor::charset::utf8ToGbk("基诺族"));
  at(56, run('0', 16));
  at(72, run('a', 70));
  at(142, run('5', 36));
  at(178, run('K', 30));
  // 18 + 1 + 18 characters do not fit 32 bytes with the terminator: cut to 31.
  at(208, run('0', 18) + "-" + run('q', 12));
  at(240, run('P', 255));
  EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 1264), expected);
  for (std::size_t i = 1264; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
}

TEST_F(Exports, FailedIdCardReadLeavesTheBufferAlone) {
  sim.settings("ReadMsg=3\n");
  auto out = filled(1264);
  EXPECT_EQ(TKV_ReadMefire(0xFF, out.data()), 0);
  EXPECT_TRUE(untouched(out));
  // The port goes back whatever the result.
  EXPECT_EQ(sim.calls().back(), "Qor_ClosePort(2) = 0");
}

TEST_F(Exports, IdCardLookupAnswersTheMarker) {
  auto out = filled(8);
  unsigned char length = 0;
  ASSERT_EQ(TKV_LookupCard(3, out.data(), &length), 1);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 6), qor::charset::utf8ToGbk("身份证"));
  EXPECT_EQ(out[6], 0xEE);
  EXPECT_EQ(sim.calls(),
            (std::vector<std::string>{"Qor_OpenPort(2) = 0", "Qor_StartFindIDCard(2, 0) = 0", "Qor_ClosePort(2) = 0"}));
}

TEST_F(Exports, IdCardLookupFailures) {
  struct Case {
    const char* settings;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"OpenPort=1\n", {"Qor_OpenPort(2) = 1", "Qor_ClosePort(2) = 0"}},
      {"StartFindIDCard=128\n", {"Qor_OpenPort(2) = 0", "Qor_StartFindIDCard(2, 0) = 128", "Qor_ClosePort(2) = 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    sim.settings(c.settings);
    sim.clearCalls();
    auto out = filled(8);
    unsigned char length = 0xEE;
    EXPECT_EQ(TKV_LookupCard(3, out.data(), &length), 0);
    EXPECT_TRUE(untouched(out));
    EXPECT_EQ(length, 0xEE);
    EXPECT_EQ(sim.calls(), c.calls);
  }
}

TEST_F(Exports, SamId) {
  std::array<unsigned char, 16> id{};
  EXPECT_EQ(TKV_ReadSAMID(id.data()), 1);
  EXPECT_NE(id, (std::array<unsigned char, 16>{}));
  EXPECT_EQ(sim.calls(),
            (std::vector<std::string>{"Qor_OpenPort(2) = 0", "Qor_GetSAMID(2, 0) = 0", "Qor_ClosePort(2) = 0"}));
  sim.settings("GetSAMID=5\n");
  EXPECT_EQ(TKV_ReadSAMID(id.data()), 0);
}

}  // namespace
