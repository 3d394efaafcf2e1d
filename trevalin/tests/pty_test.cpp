// The exports against the simulated reader on a pseudo-terminal: COM1 is the reader, every other
// port number names no device.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/charset/charset.h"
#include "sim/serialreader/SerialReaderSim.h"
#include "trevalin/Trevalin.h"
#include "trevalin/tests/FakeDevice.h"
#include "trevalin/tests/SimState.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorsim::Fault;
using trevalin_test::hex;

// Whole milliseconds elapsed since t on the steady clock, which wall-clock changes cannot move;
// duration_cast truncates toward zero.
long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Each test starts with COM1 mapped through its environment variable to the simulated reader's
// device path, and COM2 to COM8 mapped to a path that does not exist, so opening any port other
// than 1 fails.
class OnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader.ok());
    trevalin_test::setEnv("QOR_SERIAL_COM1", reader.devicePath());
    for (int n = 2; n <= 8; ++n) {
      trevalin_test::setEnv(("QOR_SERIAL_COM" + std::to_string(n)).c_str(), "/nonexistent/tty");
    }
    // The stand-in really opens the port, so it fails unless the library has let go of it.
    sim.settings("open_port=1\n");
    // A known start: not ready and no port.
    std::array<unsigned char, 64> samid{};
    // The two request logs are cleared only after the reset calls, so that the reset traffic never
    // counts toward a test's request-count checks.
    TKV_ReadSAMID(samid.data());
    TKV_Close(0);
    reader.clearRequests();
    sim.clearCalls();
  }
  // Closing here releases the port before the next test's SetUp maps it again.
  void TearDown() override { TKV_Close(0); }

  // An ASSERT failure returns only from this helper, not from the test. Clearing afterwards
  // removes the handshake, so callers can check requests().back() or an empty log.
  void init() {
    ASSERT_EQ(TKV_Init(1, 115200), 1);
    reader.clearRequests();
  }

  qorsim::SerialReaderSim reader;
  trevalin_test::SimState sim{"pty"};
};

// Init must send exactly these bytes as its only request; the tests compare the whole frame.
const std::vector<std::uint8_t> kHandshake = hex("AA AA AA 96 69 00 04 61 FF 30 AA");

// Each case closes first so that Init always performs a fresh handshake, and failNext corrupts
// only that one reply.
TEST_F(OnPty, HandshakeAnswers) {
  struct Case {
    const char* name;
    Fault fault;
    bool ok;
  };
  const Case cases[] = {
      {"right", {}, true},
      {"first byte off", {Fault::kFlipByte, 0, 0}, false},
      {"length byte off", {Fault::kFlipByte, 0, 6}, false},
      {"status byte off", {Fault::kFlipByte, 0, 9}, false},
      {"checksum off", {Fault::kFlipByte, 0, 10}, false},
      {"short", {Fault::kShort, 10}, false},
      {"silent", {Fault::kSilence}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKV_Close(0);
    reader.clearRequests();
    reader.failNext(c.fault);
    EXPECT_EQ(TKV_Init(1, 115200), c.ok ? 1 : 0);
    // Exactly one request for every case, so a bad reply is not retried.
    ASSERT_EQ(reader.requests().size(), 1u);
    EXPECT_EQ(reader.requests()[0], kHandshake);
    // Only a ready library beeps.
    EXPECT_EQ(TKV_Beep2(1), c.ok ? 1 : 0);
    // The count shows whether Beep2 reached the wire: 2 when the library is ready, still 1 when
    // the call is refused without sending.
    EXPECT_EQ(reader.requests().size(), c.ok ? 2u : 1u);
  }
}

// None of the three calls reaches the reader before Init; the 50 ms sleep gives any stray write
// time to arrive before the log is checked.
TEST_F(OnPty, BeforeInit) {
  EXPECT_EQ(TKV_Beep2(3), 0);
  EXPECT_EQ(TKV_Led(1), 0);
  EXPECT_EQ(TKV_GT_Halt(), 0);  // no open port
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(reader.requests().empty());
}

// COM3 maps to the nonexistent path, so this success with an empty log means the ready library
// kept COM1 and skipped the handshake.
TEST_F(OnPty, InitWhileReadyKeepsThePort) {
  init();
  EXPECT_EQ(TKV_Init(3, 115200), 1);
  EXPECT_TRUE(reader.requests().empty());  // no second handshake
  EXPECT_EQ(TKV_GT_Halt(), 1);             // still COM1
}

TEST_F(OnPty, BuzzerLedAndKeys) {
  init();
  EXPECT_EQ(TKV_Beep2(0x103), 1);
  EXPECT_EQ(reader.requests().back(), hex("A5 A5 A5 96 69 00 05 00 03 01 03 04"));
  EXPECT_EQ(TKV_Led(1), 1);
  EXPECT_TRUE(reader.ledOn());
  EXPECT_EQ(TKV_Led(0x100), 1);  // low byte 0: off
  EXPECT_FALSE(reader.ledOn());
  const unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  // The simulated reader also records the key it loaded, which is checked separately from the
  // frame.
  EXPECT_EQ(TKV_LoadKey(0x60, 0x104, key), 1);
  EXPECT_EQ(reader.requests().back(), hex("A5 A5 A5 96 69 00 0B 01 10 04 60 FF FF FF FF FF FE 7F"));
  ASSERT_TRUE(reader.loadedKey().has_value());
  EXPECT_EQ(*reader.loadedKey(), (std::array<std::uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(TKV_Authenticate(0x60, 4), 1);
  EXPECT_EQ(reader.requests().back(), hex("A5 A5 A5 96 69 00 0B 01 12 04 60 34 37 32 38 31 35 71"));
}

// The output is pre-filled with 0xEE and trimmed to length before comparing, so only the written
// bytes are checked; length must equal each card's data size (4, 8, 8 or 6).
TEST_F(OnPty, CardFinds) {
  init();
  struct Case {
    int type;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {1, {0xDE, 0xAD, 0xBE, 0xEF}},
      {2, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}},
      {4, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}},
      {3, {0xC9, 0xED, 0xB7, 0xDD, 0xD6, 0xA4}},  // through the identity-card library
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<unsigned char> out(8, 0xEE);
    unsigned char length = 0;
    ASSERT_EQ(TKV_LookupCard(c.type, out.data(), &length), 1);
    EXPECT_EQ(length, c.data.size());
    out.resize(length);
    EXPECT_EQ(out, c.data);
  }
  // The port came back after the hand-over.
  EXPECT_EQ(TKV_GT_Halt(), 1);
}

// Failed lookups must leave both out and length untouched, which the 0xEE sentinels show.
TEST_F(OnPty, NoCardNoData) {
  init();
  reader.setM1Card(std::nullopt);
  reader.setClass2Card(std::nullopt);
  std::vector<unsigned char> out(8, 0xEE);
  unsigned char length = 0xEE;
  EXPECT_EQ(TKV_LookupCard(1, out.data(), &length), 0);
  EXPECT_EQ(TKV_LookupCard(2, out.data(), &length), 0);
  EXPECT_EQ(out, std::vector<unsigned char>(8, 0xEE));
  EXPECT_EQ(length, 0xEE);
}

// Argument 0x104 reads the same 16 bytes as reader.block(4); the write to block 5 is checked in
// the simulated reader and then read back through the library.
TEST_F(OnPty, Blocks) {
  init();
  std::vector<unsigned char> out(16, 0xEE);
  EXPECT_EQ(TKV_ReadMefire(0x104, out.data()), 16);
  const auto four = reader.block(4);
  EXPECT_EQ(out, std::vector<unsigned char>(four.begin(), four.end()));
  EXPECT_EQ(reader.requests().back(), hex("A5 A5 A5 96 69 00 05 01 05 04 00 05"));

  const std::array<unsigned char, 16> data{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(TKV_WriteMefire(5, data.data()), 1);
  EXPECT_EQ(reader.block(5), data);
  EXPECT_EQ(TKV_ReadMefire(5, out.data()), 16);
  EXPECT_EQ(out, std::vector<unsigned char>(data.begin(), data.end()));
  EXPECT_EQ(TKV_GT_Halt(), 1);
  EXPECT_EQ(TKV_GT_Reset(), 1);
}

// Block 64 is refused and the output is left unchanged. A kStatus fault makes only the next call
// fail. Without an M1 card, LoadKey still succeeds but Authenticate fails.
TEST_F(OnPty, ReaderRefusals) {
  init();
  EXPECT_EQ(TKV_Authenticate(0x60, 4), 0);  // no key loaded yet
  const std::array<unsigned char, 16> data{};
  EXPECT_EQ(TKV_WriteMefire(64, data.data()), 0);  // no such block
  std::vector<unsigned char> out(16, 0xEE);
  EXPECT_EQ(TKV_ReadMefire(64, out.data()), 0);
  EXPECT_EQ(out, std::vector<unsigned char>(16, 0xEE));
  const unsigned char key[6] = {1, 2, 3, 4, 5, 6};
  reader.failNext({Fault::kStatus, 0x91});
  EXPECT_EQ(TKV_LoadKey(0x60, 4, key), 0);
  reader.failNext({Fault::kStatus, 0x91});
  EXPECT_EQ(TKV_GT_Halt(), 0);
  reader.setM1Card(std::nullopt);
  EXPECT_EQ(TKV_LoadKey(0x60, 4, key), 1);
  EXPECT_EQ(TKV_Authenticate(0x60, 4), 0);  // no card
}

// failNext covers one reply only, so the fault is armed again before each call. The 500 ms sleep
// lets late bytes, such as those of the 450 ms gap case, arrive before the next case starts.
TEST_F(OnPty, BrokenRepliesFailAndLeaveOutputsAlone) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"silent", {Fault::kSilence}},  {"wrong checksum", {Fault::kWrongChecksum}},
      {"short", {Fault::kShort, 10}}, {"wrong status", {Fault::kStatus, 0x91}},
      {"no data", {Fault::kNoData}},  {"gap longer than 300 ms", {Fault::kGap, 450, 9}},
  };
  init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> out(16, 0xEE);
    unsigned char length = 0xEE;
    reader.failNext(c.fault);
    EXPECT_EQ(TKV_LookupCard(1, out.data(), &length), 0);
    reader.failNext(c.fault);
    EXPECT_EQ(TKV_ReadMefire(4, out.data()), 0);
    EXPECT_EQ(out, std::vector<unsigned char>(16, 0xEE));
    EXPECT_EQ(length, 0xEE);
    reader.failNext(c.fault);
    EXPECT_EQ(TKV_GT_Reset(), c.fault.kind == Fault::kNoData ? 1 : 0);  // a reset carries no data
    std::this_thread::sleep_for(std::chrono::milliseconds(500));        // let a broken reply finish
  }
}

// failAlways keeps every reply silent, so Beep2 and Led also answer 0 once they time out.
TEST_F(OnPty, SilentReaderFailsAfterTheTimeouts) {
  init();
  reader.failAlways({Fault::kSilence});
  unsigned char out[8];
  unsigned char length = 0;
  const auto t0 = Clock::now();
  EXPECT_EQ(TKV_LookupCard(1, out, &length), 0);
  EXPECT_GE(msSince(t0), 600);  // 7 bytes x 50 ms + 300 ms
  // Beep and LED need their answer.
  EXPECT_EQ(TKV_Beep2(1), 0);
  EXPECT_EQ(TKV_Led(1), 0);
}

// A 100 ms pause stays under the 300 ms interval and is waited for, unlike the 450 ms gap that
// fails in BrokenRepliesFailAndLeaveOutputsAlone.
TEST_F(OnPty, PauseShorterThanTheIntervalIsWaitedFor) {
  init();
  reader.failNext({Fault::kGap, 100, 9});
  unsigned char out[8];
  unsigned char length = 0;
  EXPECT_EQ(TKV_LookupCard(1, out, &length), 1);
}

// The second lookup must still parse its own reply: out[0] must equal 0xDE, the first byte of the
// M1 card's data seen in CardFinds.
TEST_F(OnPty, LateByteDoesNotShiftTheNextReply) {
  init();
  reader.failNext({Fault::kLateByte, 100});
  unsigned char out[8];
  unsigned char length = 0;
  EXPECT_EQ(TKV_LookupCard(1, out, &length), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the stray byte is in
  EXPECT_EQ(TKV_LookupCard(1, out, &length), 1);
  EXPECT_EQ(out[0], 0xDE);
}

// The buffer has the host record's size of 1264 bytes, but the call answers 531, the read record's
// size. The first six bytes hold a GBK name.
TEST_F(OnPty, IdCardOperationsReleaseThePortAndTakeItBack) {
  init();
  std::vector<unsigned char> record(1264, 0xEE);
  ASSERT_EQ(TKV_ReadMefire(0xFF, record.data()), 531);
  EXPECT_EQ(qor::charset::gbkToUtf8(std::string(reinterpret_cast<const char*>(record.data()), 6)), "张三丰");
  std::array<unsigned char, 16> samid{};
  EXPECT_EQ(TKV_ReadSAMID(samid.data()), 1);
  // Open result 0 for port 1 shows that the simulated library could open the device, so the
  // library had released it.
  EXPECT_EQ(sim.calls().front(), "Qor_OpenPort(1) = 0");  // the stand-in got the device
  EXPECT_EQ(TKV_GT_Halt(), 1);
  EXPECT_EQ(reader.requests().size(), 1u);  // no handshake after a hand-over
  EXPECT_EQ(TKV_Close(0), 1);
  EXPECT_EQ(TKV_GT_Halt(), 0);  // closed
}

// Init(3) fails because COM3 has no device, and ReadSAMID then fails to reopen it. Init(1) must
// still send a full handshake rather than answering at once.
TEST_F(OnPty, InitAfterAFailedReopenOpensAgain) {
  EXPECT_EQ(TKV_Init(3, 115200), 0);  // no device: remembers COM3
  std::array<unsigned char, 16> samid{};
  EXPECT_EQ(TKV_ReadSAMID(samid.data()), 0);  // the stand-in cannot open COM3 either
  // Ready now, but the reopen of COM3 failed: Init must not answer at once.
  reader.clearRequests();
  EXPECT_EQ(TKV_Init(1, 115200), 1);
  ASSERT_EQ(reader.requests().size(), 1u);
  EXPECT_EQ(reader.requests()[0], kHandshake);
  EXPECT_EQ(TKV_GT_Halt(), 1);
}

TEST_F(OnPty, InitOverAnOpenPortAndCloseWhileNotReady) {
  unsigned char out[8];
  unsigned char length = 0;
  // Without Init the hand-over leaves COM1 open, but the library is not ready.
  ASSERT_EQ(TKV_LookupCard(3, out, &length), 1);
  EXPECT_EQ(TKV_Close(0), 1);
  EXPECT_EQ(TKV_GT_Halt(), 1);  // still open
  // Opening the port it already holds must not lock itself out.
  EXPECT_EQ(TKV_Init(1, 115200), 1);
  EXPECT_EQ(TKV_Beep2(2), 1);
}

// These settings change the simulated library's identity-card result so that the lookup answers 0;
// open_port=1 is kept, and COM1 must stay usable afterwards.
TEST_F(OnPty, IdCardLookupWithoutACardKeepsThePort) {
  init();
  sim.settings("open_port=1\nStartFindIDCard=128\n");
  unsigned char out[8];
  unsigned char length = 0;
  EXPECT_EQ(TKV_LookupCard(3, out, &length), 0);
  EXPECT_EQ(TKV_GT_Halt(), 1);
}

}  // namespace
