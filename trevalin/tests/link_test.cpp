/*
 * Checks ReaderLink against FakeDevice without a real port: the exact bytes of every request
 * frame, the codes for bad replies, port opening and closing, the handshake, and how the port is
 * handed to the identity-card library and taken back. Each test gets a fresh SimState folder,
 * FakeDevice and ReaderLink. makeReady scripts a good handshake, runs Init on COM1 and then clears
 * what the device recorded, so later checks see only the command under test. FakeDevice hands out
 * one scripted reply per write, so every case must queue its reply before it calls the link.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "trevalin/ReaderLink.h"
#include "trevalin/tests/FakeDevice.h"
#include "trevalin/tests/SimState.h"

namespace {

using trevalin::ReaderLink;
using trevalin_test::Bytes;
using trevalin_test::FakeDevice;
using trevalin_test::hex;

class Link : public ::testing::Test {
 protected:
  // Opens COM1 and passes the handshake.
  void makeReady() {
    // Init's handshake write takes this reply; without it Init fails and the link is left not
    // ready, so the beep, LED and key load would send nothing.
    dev.replies.push_back(trevalin_test::kHandshakeOk);
    ASSERT_TRUE(link.Init(1, 115200));
    // Clears the handshake's write, its reads and its open and flush events so they do not show up
    // in the test's own checks.
    dev.writes.clear();
    dev.readSizes.clear();
    dev.events.clear();
  }
  // Members are built in declaration order, so QORSIM_DIR is set before the link exists, and dev
  // exists before link takes a reference to it.
  trevalin_test::SimState sim{"link"};
  FakeDevice dev;
  ReaderLink link{dev};
};

struct RequestCase {
  const char* name;
  std::function<void(ReaderLink&)> run;
  const char* frame;
};

TEST_F(Link, RequestFramesByteForByte) {
  static const std::uint8_t kKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  static const std::uint8_t kBlock[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::uint8_t out[16];
  // Each case gives the whole frame expected on the wire for one call; the call's result is
  // ignored here.
  const RequestCase cases[] = {
      {"beep 3", [](ReaderLink& l) { l.Beep(3); }, "A5 A5 A5 96 69 00 05 00 03 01 03 04"},
      {"LED on", [](ReaderLink& l) { l.Led(true); }, "A5 A5 A5 96 69 00 05 00 01 01 05 00"},
      {"LED off", [](ReaderLink& l) { l.Led(false); }, "A5 A5 A5 96 69 00 05 00 01 00 05 01"},
      {"load key", [](ReaderLink& l) { l.LoadKey(0x02, 0x30, kKey); },
       "A5 A5 A5 96 69 00 0B 01 10 30 02 A0 A1 A2 A3 A4 A5 29"},
      {"authenticate", [](ReaderLink& l) { l.Authenticate(0x02, 0x60); },
       "A5 A5 A5 96 69 00 0B 01 12 60 02 34 37 32 38 31 35 77"},
      {"find M1", [&](ReaderLink& l) { l.FindM1Card(out); }, "A5 A5 A5 96 69 00 05 01 01 00 00 05"},
      {"read block 4", [&](ReaderLink& l) { l.ReadBlock(4, out); }, "A5 A5 A5 96 69 00 05 01 05 04 00 05"},
      {"write block 8", [](ReaderLink& l) { l.WriteBlock(8, kBlock); },
       "A5 A5 A5 96 69 00 15 01 07 08 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0B"},
      {"halt", [](ReaderLink& l) { l.Halt(); }, "A5 A5 A5 96 69 00 05 01 09 00 00 0D"},
      {"reset", [](ReaderLink& l) { l.Reset(); }, "A5 A5 A5 96 69 00 05 01 0B 00 00 0F"},
      {"find class 2", [&](ReaderLink& l) { l.FindClass2Card(out); }, "A5 A5 A5 96 69 00 05 02 01 00 00 06"},
      {"find class 3", [&](ReaderLink& l) { l.FindClass3Card(out); }, "A5 A5 A5 96 69 00 05 03 00 00 00 06"},
      {"handshake", [](ReaderLink& l) { l.ReaderHandshake(); }, "AA AA AA 96 69 00 04 61 FF 30 AA"},
  };
  makeReady();
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    dev.writes.clear();
    dev.replies.push_back(trevalin_test::kHandshakeOk);  // keeps the link ready for the next case
    c.run(link);
    // Exactly one write per call means each command goes out once, with no retry and no extra
    // handshake.
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0], hex(c.frame));
  }
}

struct ReplyCase {
  const char* name;
  const char* reply;
  int result;
};

// The expected codes in the table: -2 when the 7-byte header does not arrive, -3 for a bad length
// or missing rest, -4 for a wrong checksum, -5 for a wrong fixed byte, class, code or byte nine,
// and -6 for a status other than 90. A length of 0x39 (57) is still accepted, while 0x3A (58) is
// rejected.
TEST_F(Link, FindReplyChecks) {
  const ReplyCase cases[] = {
      {"good", "A5 A5 A5 96 69 00 09 01 02 00 90 DE AD BE EF B8", 0},
      {"nothing", "", -2},
      {"six bytes", "A5 A5 A5 96 69 00", -2},
      {"rest short", "A5 A5 A5 96 69 00 09 01 02 00 90 DE", -3},
      {"length 58", "A5 A5 A5 96 69 00 3A 01 02 00 90 DE AD BE EF", -3},
      {"wrong checksum", "A5 A5 A5 96 69 00 09 01 02 00 90 DE AD BE EF B7", -4},
      {"preamble", "A5 A5 A4 96 69 00 09 01 02 00 90 DE AD BE EF B8", -5},
      {"class", "A5 A5 A5 96 69 00 09 02 02 00 90 DE AD BE EF BB", -5},
      {"code", "A5 A5 A5 96 69 00 09 01 01 00 90 DE AD BE EF BB", -5},
      {"byte 9 not 0", "A5 A5 A5 96 69 00 09 01 02 01 90 DE AD BE EF B9", -5},
      {"status 91, checksum recomputed", "A5 A5 A5 96 69 00 09 01 02 00 91 DE AD BE EF B9", -6},
      {"no data", "A5 A5 A5 96 69 00 05 01 02 00 90 96", -3},
      {"longest reply",
       "A5 A5 A5 96 69 00 39 01 02 00 90 DE AD BE EF 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 "
       "55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 88",
       0},
  };
  makeReady();
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // FindM1Card writes once, so each case needs only one reply.
    dev.replies.push_back(hex(c.reply));
    std::array<std::uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(link.FindM1Card(out.data()), c.result);
    // On success only the first four data bytes are copied, even from the longest reply; on any
    // failure out keeps its 0xEE fill.
    const std::array<std::uint8_t, 4> expected = c.result == 0 ? std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}
                                                               : std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(out, expected);
  }
}

TEST_F(Link, LengthAboveTheRoomIsNotReadFurther) {
  makeReady();
  dev.replies.push_back(hex("A5 A5 A5 96 69 00 3A 01 02 00 90 DE AD BE EF"));
  std::uint8_t out[4];
  EXPECT_EQ(link.FindM1Card(out), -3);
  // Only the 7-byte header was asked for, so a declared length that is too large stops the read
  // before the rest.
  EXPECT_EQ(dev.readSizes, (std::vector<std::size_t>{7}));
}

TEST_F(Link, ByteNineMattersOnlyForFindsHaltAndReset) {
  makeReady();
  std::uint8_t block[16];
  // The block reply has 0x33 in byte nine and is still accepted. Halt fails with the same byte and
  // succeeds with 00.
  dev.replies.push_back(hex("A5 A5 A5 96 69 00 15 01 06 33 90 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F B1"));
  EXPECT_TRUE(link.ReadBlock(4, block));
  EXPECT_EQ(block[0], 0x40);
  EXPECT_EQ(block[15], 0x4F);
  dev.replies.push_back(hex("A5 A5 A5 96 69 00 05 01 0A 33 90 AD"));
  EXPECT_FALSE(link.Halt());
  dev.replies.push_back(hex("A5 A5 A5 96 69 00 05 01 0A 00 90 9E"));
  EXPECT_TRUE(link.Halt());
}

TEST_F(Link, ShortBlockReplyLeavesTheBufferAlone) {
  makeReady();
  // Eight data bytes with a right checksum: not a block.
  dev.replies.push_back(hex("A5 A5 A5 96 69 00 0D 01 06 00 90 01 02 03 04 05 06 07 08 92"));
  std::array<std::uint8_t, 16> block;
  block.fill(0xEE);
  EXPECT_FALSE(link.ReadBlock(4, block.data()));
  for (std::uint8_t b : block) EXPECT_EQ(b, 0xEE);
}

TEST_F(Link, StaleInputIsFlushedBeforeEachRequest) {
  makeReady();
  // If this byte were not flushed, it would be read as the first byte of the reply. The only event
  // is the flush, with no close or reopen.
  dev.input.push_back(0xA5);  // arrived late for an earlier command
  dev.replies.push_back(hex("A5 A5 A5 96 69 00 09 01 02 00 90 DE AD BE EF B8"));
  std::uint8_t out[4];
  EXPECT_EQ(link.FindM1Card(out), 0);
  EXPECT_EQ(dev.events, (std::vector<std::string>{"flush"}));
}

TEST_F(Link, PartialOrNoWriteFails) {
  makeReady();
  std::uint8_t out[16];
  // Limits 0 and 5 both cut every frame short. The second pass runs after the failed handshake has
  // cleared ready, so its Beep fails before any write.
  for (int limit : {0, 5}) {
    SCOPED_TRACE(limit);
    dev.writeLimit = limit;
    // Four replies, one for each command in the pass, since even a short write takes a reply.
    dev.replies.assign(4, hex("A5 A5 A5 96 69 00 09 01 02 00 90 DE AD BE EF B8"));
    EXPECT_EQ(link.FindM1Card(out), -1);
    EXPECT_FALSE(link.Halt());
    EXPECT_FALSE(link.Beep(1));
    EXPECT_EQ(link.ReaderHandshake(), ReaderLink::kHandshakeFailed);
    // No command reads after a failed write.
    EXPECT_TRUE(dev.readSizes.empty());
  }
}

// No makeReady here: no port was ever opened, so every command fails and ReadPort gives 0.
TEST_F(Link, WithoutAPortNothingIsSent) {
  std::uint8_t out[16] = {};
  EXPECT_EQ(link.FindM1Card(out), -1);
  EXPECT_EQ(link.FindClass2Card(out), -1);
  EXPECT_EQ(link.FindClass3Card(out), -1);
  EXPECT_FALSE(link.ReadBlock(1, out));
  EXPECT_FALSE(link.WriteBlock(1, out));
  EXPECT_FALSE(link.Halt());
  EXPECT_FALSE(link.Reset());
  EXPECT_FALSE(link.Authenticate(1, 2));
  EXPECT_EQ(link.ReadPort(out, 4), 0);
  EXPECT_TRUE(dev.writes.empty());
}

TEST_F(Link, BeepAndLedNeedTheirWholeAnswerButNotItsContent) {
  // Not ready: nothing is sent.
  EXPECT_FALSE(link.Beep(3));
  EXPECT_FALSE(link.Led(true));
  EXPECT_TRUE(dev.writes.empty());
  makeReady();
  // Twelve bytes of any content are enough; eleven or none make the call fail.
  dev.replies.push_back(Bytes(12, 0x00));
  EXPECT_TRUE(link.Beep(3));
  dev.replies.push_back(Bytes(11, 0x00));
  EXPECT_FALSE(link.Beep(3));
  dev.replies.push_back(Bytes{});
  EXPECT_FALSE(link.Led(true));
  dev.replies.push_back(hex("A5 A5 A5 96 69 00 05 00 02 00 90 97"));
  EXPECT_TRUE(link.Led(false));
  // The answer is asked for as one 12-byte read.
  EXPECT_EQ(dev.readSizes.back(), 12u);
}

TEST_F(Link, OpenSerialPort) {
  // A port number out of range returns -2 before the device is touched.
  EXPECT_EQ(link.OpenSerialPort(0, 9600), -2);
  EXPECT_EQ(link.OpenSerialPort(9, 9600), -2);
  EXPECT_TRUE(dev.events.empty());

  EXPECT_EQ(link.OpenSerialPort(3, 9600), 0);
  EXPECT_EQ(dev.events, (std::vector<std::string>{"open COM3"}));
  // Init opens with these settings: a 1024-byte queue and the timeouts below.
  EXPECT_EQ(dev.queue, 1024u);
  EXPECT_EQ(dev.baud, 9600u);
  EXPECT_EQ(dev.timeouts.readIntervalMs, 300u);
  EXPECT_EQ(dev.timeouts.readPerByteMs, 50u);
  EXPECT_EQ(dev.timeouts.readConstantMs, 300u);
  EXPECT_EQ(dev.timeouts.writePerByteMs, 50u);
  EXPECT_EQ(dev.timeouts.writeConstantMs, 300u);

  // An open port is closed before the next open.
  EXPECT_EQ(link.OpenSerialPort(8, 115200), 0);
  EXPECT_EQ(dev.events, (std::vector<std::string>{"open COM3", "close", "open COM8"}));

  // The failed open follows a close of COM8, so the link is left with no open port.
  dev.openable = false;
  EXPECT_EQ(link.OpenSerialPort(8, 115200), -1);
  EXPECT_FALSE(link.PortOpen());
}

TEST_F(Link, InitHandshake) {
  makeReady();
  EXPECT_TRUE(link.ready());
  EXPECT_EQ(link.portNumber(), 1);

  // Ready with a port: true at once, nothing sent, arguments not taken.
  EXPECT_TRUE(link.Init(3, 9600));
  EXPECT_TRUE(dev.events.empty());
  // The port number is still 1, which shows Init's arguments were not taken.
  EXPECT_EQ(link.portNumber(), 1);
}

TEST_F(Link, HandshakeAnswerMustMatchInEveryByte) {
  // Eleven passes each flip one byte of the answer; the twelfth pass uses the answer one byte
  // short.
  for (std::size_t i = 0; i <= trevalin_test::kHandshakeOk.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes answer = trevalin_test::kHandshakeOk;
    if (i == answer.size()) {
      answer.pop_back();  // one byte short
    } else {
      answer[i] ^= 0x01;
    }
    dev.replies.push_back(answer);
    EXPECT_FALSE(link.Init(2, 9600));
    EXPECT_FALSE(link.ready());
    EXPECT_FALSE(link.PortOpen());
    // A failed Init still keeps the new port number and baud, but leaves the port closed and the
    // link not ready.
    EXPECT_EQ(link.portNumber(), 2);
    EXPECT_EQ(link.baud(), 9600);
  }
  EXPECT_FALSE(link.Beep(1));  // still not ready
}

TEST_F(Link, InitReopensWhenReadyWithoutAPort) {
  makeReady();
  link.CloseSerialPort();  // as after a failed reopen
  // CloseSerialPort does not clear ready.
  ASSERT_TRUE(link.ready());
  dev.events.clear();
  dev.replies.push_back(trevalin_test::kHandshakeOk);
  EXPECT_TRUE(link.Init(2, 9600));
  // There is no close, since no port was open; the reopen is followed by a flush and one handshake
  // write.
  EXPECT_EQ(dev.events, (std::vector<std::string>{"open COM2", "flush"}));
  EXPECT_EQ(dev.writes.size(), 1u);
}

TEST_F(Link, CloseOnlyWhenReady) {
  // Opening the port alone does not set ready, so the Close that follows leaves the port open.
  EXPECT_EQ(link.OpenSerialPort(1, 115200), 0);
  link.Close();
  EXPECT_TRUE(link.PortOpen());  // not ready: the port stays open
  makeReady();
  link.Close();
  EXPECT_FALSE(link.PortOpen());
  EXPECT_FALSE(link.ready());
}

TEST_F(Link, IdCardOperationsHandThePortOverAndTakeItBack) {
  makeReady();
  link.FindIdCard();
  // The link closes its port for the library and then reopens its own port number.
  EXPECT_EQ(dev.events, (std::vector<std::string>{"close", "open COM1"}));
  dev.events.clear();
  std::uint8_t record[trevalin::kIdCardReadRecordSize];
  link.ReadIdCardRecord(record);
  EXPECT_EQ(dev.events, (std::vector<std::string>{"close", "open COM1"}));
  EXPECT_TRUE(dev.writes.empty());  // no handshake after the hand-over
}

TEST_F(Link, HandOverWithoutInitOpensComOneAfterwards) {
  std::uint8_t record[trevalin::kIdCardReadRecordSize];
  // Without Init, the reopen uses the default port 1 and baud 115200, and the record read sets
  // ready even though no handshake ran.
  link.ReadIdCardRecord(record);
  EXPECT_TRUE(link.ready());
  EXPECT_EQ(dev.events, (std::vector<std::string>{"open COM1"}));
  EXPECT_EQ(dev.baud, 115200u);
}

}  // namespace
