/*
 * Tests the packet layer that frames commands for the scanner module and decodes its replies. It
 * runs first against a CannedDevice, which answers every 0x85 read with fixed bytes and records
 * every other request, then against the simulated bus from SimFixture. A framed packet is EF 01, a
 * four-byte big-endian address, the unframed bytes, then a 16-bit big-endian sum of everything
 * from the identifier on; ack builds replies in that form. EncodePacket and DecodeReply are
 * checked at their bounds, ReadNotepad for each kind of answer, and the CommandBytes tests for the
 * exact bytes and read lengths sent for notepad, LED and capture commands.
 */
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

#include "SimFixture.h"
#include "velatrix/Packet.h"

namespace {

using namespace qor::velatrix;
using velatrix_test::Bytes;

// A device whose reads answer with fixed bytes; its writes always succeed.
class CannedDevice final : public qor::scsi::Device {
 public:
  explicit CannedDevice(Bytes reply) : reply_(std::move(reply)) {}
  qor::scsi::Outcome execute(const qor::scsi::Request& r) override {
    // Every request is reported as delivered with status 0 and the full length moved, unless a
    // read lowers moved below.
    qor::scsi::Outcome o{true, 0, r.length};
    // Opcode 0x85 is a read: the destination is zeroed, then receives as much of the reply as
    // fits, so a short or empty reply leaves zeros after it.
    if (r.cdb[0] == 0x85) {
      std::fill_n(static_cast<std::uint8_t*>(r.data), r.length, 0);
      std::copy_n(reply_.begin(), std::min<std::size_t>(reply_.size(), r.length), static_cast<std::uint8_t*>(r.data));
      o.moved = static_cast<std::uint32_t>(std::min<std::size_t>(reply_.size(), r.length));
    } else {
      // Any other request is taken as a write, and its bytes are kept in written.
      written.emplace_back(static_cast<std::uint8_t*>(r.data), static_cast<std::uint8_t*>(r.data) + r.length);
    }
    return o;
  }
  std::vector<Bytes> written;

 private:
  Bytes reply_;
};

Bytes ack(std::uint8_t id, std::uint8_t code, std::size_t dataBytes, std::uint8_t fill = 0x5A) {
  Bytes p = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, id};
  // The length field counts the code byte, the data and the two checksum bytes, so ack(0x07, 0, 4)
  // gives 7 and a 16-byte packet.
  const std::size_t len = 1 + dataBytes + 2;
  p.push_back(static_cast<std::uint8_t>(len >> 8));
  p.push_back(static_cast<std::uint8_t>(len));
  p.push_back(code);
  p.insert(p.end(), dataBytes, fill);
  unsigned sum = 0;
  // The sum runs from the identifier at offset 6 through the last data byte; for ack(0x07, 0, 4)
  // it is 7 + 0 + 7 + 0 + 4 * 0x5A = 374 = 0x0176.
  for (std::size_t i = 6; i < p.size(); ++i) sum += p[i];
  p.push_back(static_cast<std::uint8_t>(sum >> 8));
  p.push_back(static_cast<std::uint8_t>(sum));
  return p;
}

DeviceRecordPtr recordOf(std::unique_ptr<qor::scsi::Device> d) {
  auto r = std::make_unique<DeviceRecord>();
  r->device = std::move(d);
  return r;
}

TEST(EncodePacket, FramesTheUnframedPacket) {
  const std::uint8_t unframed[] = {0x01, 0x00, 0x04, 0x19, 0x01, 0xAA, 0xAA};
  std::array<std::uint8_t, 32> out{};
  std::size_t n = 0;
  // The last two of the seven unframed bytes make room for the checksum: after the six-byte
  // header, AA AA is replaced by 00 1F, the sum of 01 + 00 + 04 + 19 + 01, giving 13 bytes in all.
  ASSERT_EQ(EncodePacket(0x12345678, unframed, sizeof unframed, 7, out.data(), out.size(), &n), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            (Bytes{0xEF, 0x01, 0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 0x04, 0x19, 0x01, 0x00, 0x1F}));
}

TEST(EncodePacket, RefusesWhatDoesNotFit) {
  std::vector<std::uint8_t> unframed(350, 0);
  std::vector<std::uint8_t> out(400, 0);
  std::size_t n = 0;
  // A count of 347 is refused, while 346 is accepted and frames into 6 + 346 = 352 bytes.
  EXPECT_EQ(EncodePacket(0xFFFFFFFF, unframed.data(), unframed.size(), 347, out.data(), out.size(), &n), 0);
  EXPECT_EQ(EncodePacket(0xFFFFFFFF, unframed.data(), unframed.size(), 346, out.data(), out.size(), &n), 1);
  EXPECT_EQ(n, 352u);
  // Output or input smaller than the packet: nothing written past either.
  std::vector<std::uint8_t> small(351, 0xCC);
  // 351 bytes of output cannot hold the 352-byte packet, so nothing is written.
  EXPECT_EQ(EncodePacket(0xFFFFFFFF, unframed.data(), unframed.size(), 346, small.data(), small.size(), &n), 0);
  EXPECT_EQ(small[0], 0xCC);
  // An input of only 10 bytes is refused for a count of 346.
  EXPECT_EQ(EncodePacket(0xFFFFFFFF, unframed.data(), 10, 346, out.data(), out.size(), &n), 0);
  // A null input or a null output is refused even when the count fits.
  EXPECT_EQ(EncodePacket(0xFFFFFFFF, nullptr, 10, 5, out.data(), out.size(), &n), 0);
  EXPECT_EQ(EncodePacket(0xFFFFFFFF, unframed.data(), 10, 5, nullptr, 0, &n), 0);
}

TEST(EncodePacket, ChecksumIsTheLowSixteenBitsOfTheSum) {
  // The largest packet: identifier 01, length 01 57, 341 payload bytes FF. The bytes sum to
  // 87,044 (0x15404), so the checksum keeps 54 04 and drops the carry.
  std::vector<std::uint8_t> unframed(350, 0xFF);
  unframed[0] = 0x01;
  unframed[1] = 0x01;
  unframed[2] = 0x57;
  std::vector<std::uint8_t> out(352, 0);
  std::size_t n = 0;
  ASSERT_EQ(EncodePacket(0xFFFFFFFF, unframed.data(), unframed.size(), 346, out.data(), out.size(), &n), 1);
  ASSERT_EQ(n, 352u);
  Bytes expected = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x57};
  expected.insert(expected.end(), 341, 0xFF);
  expected.push_back(0x54);
  expected.push_back(0x04);
  EXPECT_EQ(out, expected);
}

struct DecodeCase {
  const char* name;
  Bytes received;
  std::size_t capacity;
  int expected;
};

TEST(DecodeReply, Cases) {
  Bytes good = ack(0x07, 0, 4);
  // Flipping the checksum's last byte still decodes: DecodeReply does not compare the sum.
  Bytes badSum = good;
  badSum.back() ^= 0xFF;
  Bytes longClaim = good;
  // Raising the length's low byte from 7 to 8 claims one byte more than was received.
  longClaim[8] += 1;
  Bytes badHeader = good;
  badHeader[1] = 0x02;
  const DecodeCase cases[] = {
      {"whole packet", good, 350, 1},
      {"wrong checksum accepted", badSum, 350, 1},
      {"length beyond the bytes read", longClaim, 350, 0},
      {"header not EF 01", badHeader, 350, 0},
      {"fewer than 9 bytes", Bytes(good.begin(), good.begin() + 8), 350, 0},
      {"destination too small", good, 7, 0},
      {"destination just fits", good, 8, 1},
  };
  for (const auto& c : cases) {
    // Four 0xCC guard bytes past the capacity show that nothing is written beyond it.
    std::vector<std::uint8_t> dest(c.capacity + 4, 0xCC);
    std::size_t n = 0;
    EXPECT_EQ(DecodeReply(c.received.data(), c.received.size(), dest.data(), c.capacity, &n), c.expected) << c.name;
    if (c.expected == 1) {
      // A decoded reply drops the header, address and checksum, keeping bytes 6..13 of the 16
      // received: identifier, length, code and four data bytes.
      EXPECT_EQ(n, 8u) << c.name;
      EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 8), Bytes(c.received.begin() + 6, c.received.begin() + 14))
          << c.name;
    }
    EXPECT_EQ(dest[c.capacity], 0xCC) << c.name;
  }
}

struct NotepadCase {
  const char* name;
  Bytes reply;
  int expected;
};

TEST(ReadNotepad, Answers) {
  // Identifier 0x08 is not the acknowledgement identifier 0x07 that ReadNotepad checks for.
  Bytes notAck = ack(0x08, 0, 32);
  Bytes headerless = ack(0x07, 0, 32);
  headerless[0] = 0x00;
  // A result of 0 copies the 32-byte page; a nonzero confirmation code is returned as is; a wrong
  // identifier gives -3; and a missing header, a short page or no answer gives -2.
  const NotepadCase cases[] = {
      {"acknowledged page", ack(0x07, 0, 32), 0},
      {"module error", ack(0x07, 0x01, 32), 1},
      {"not an acknowledgement", notAck, -3},
      {"no header", headerless, -2},
      {"acknowledgement shorter than a page", ack(0x07, 0, 31), -2},
      {"no answer", Bytes{}, -2},
  };
  for (const auto& c : cases) {
    auto record = recordOf(std::make_unique<CannedDevice>(c.reply));
    std::array<std::uint8_t, 33> dest{};
    dest.fill(0xCC);
    EXPECT_EQ(ReadNotepad(record.get(), kModuleAddress, 1, dest.data()), c.expected) << c.name;
    const Bytes written(dest.begin(), dest.begin() + 32);
    // Only a successful read touches the page, and byte 32 is never written.
    EXPECT_EQ(written, Bytes(32, c.expected == 0 ? 0x5A : 0xCC)) << c.name;
    EXPECT_EQ(dest[32], 0xCC) << c.name;
  }
  std::array<std::uint8_t, 32> dest{};
  // A null record or a null destination gives -1.
  EXPECT_EQ(ReadNotepad(nullptr, kModuleAddress, 1, dest.data()), -1);
  auto record = recordOf(std::make_unique<CannedDevice>(ack(0x07, 0, 32)));
  EXPECT_EQ(ReadNotepad(record.get(), kModuleAddress, 1, nullptr), -1);
}

class CommandBytes : public velatrix_test::SimTest {};

TEST_F(CommandBytes, OnTheWire) {
  const int id = bus.plug(velatrix_test::scannerSpec());
  DeviceRecordPtr record;
  ASSERT_EQ(OpenDevice(record, 0), 0);
  std::array<std::uint8_t, 32> page{};
  EXPECT_EQ(ReadNotepad(record.get(), kModuleAddress, 0, page.data()), 0);
  EXPECT_EQ(ReadNotepad(record.get(), kModuleAddress, 1, page.data()), 0);
  EXPECT_EQ(std::memcmp(page.data(), "VLTRXSCN01", 10), 0);
  SetIndicator(record.get(), kModuleAddress, 0, 1, 5);
  // 0x101 goes out as 01, because each of the three values is sent as its low byte.
  SetIndicator(record.get(), kModuleAddress, 0x101, 2, 3);  // low bytes only
  SetIndicator(record.get(), kModuleAddress, 0, 255, 255);
  SetIndicator(record.get(), kModuleAddress, 255, 255, 255 + 256 * 7);
  std::vector<std::uint8_t> image(kImageBytes);
  std::uint32_t length = 0;
  EXPECT_EQ(CaptureImage(record.get(), kModuleAddress, image.data(), &length), 0);
  EXPECT_EQ(length, kImageBytes);
  const auto log = bus.log(id);
  // Notepad reads are command 0x19 with the page number, LED commands are 0x32 with three bytes,
  // and capture is 0x01 with none; the first LED packet sums to 01 + 00 + 06 + 32 + 00 + 01 + 05 =
  // 0x3F.
  const std::vector<Bytes> expected = {
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x04, 0x19, 0x00, 0x00, 0x1E},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x04, 0x19, 0x01, 0x00, 0x1F},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x06, 0x32, 0x00, 0x01, 0x05, 0x00, 0x3F},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x06, 0x32, 0x01, 0x02, 0x03, 0x00, 0x3F},
      // Sums above 255 carry into the checksum's high byte: 0x0039 + 510 = 0x0237, + 765 = 0x0336.
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x06, 0x32, 0x00, 0xFF, 0xFF, 0x02, 0x37},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x06, 0x32, 0xFF, 0xFF, 0xFF, 0x03, 0x36},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05},
  };
  EXPECT_EQ(log.packets, expected);
  EXPECT_EQ(log.badPackets, 0);
  // Each notepad answer is read with 512 bytes, and the image arrives in two reads of 46080.
  EXPECT_EQ(log.readLengths, (std::vector<std::uint32_t>{512, 512, 46080, 46080}));
}

TEST_F(CommandBytes, LongestPacketSumPassesSixtyFiveThousand) {
  const int id = bus.plug(velatrix_test::scannerSpec());
  DeviceRecordPtr record;
  ASSERT_EQ(OpenDevice(record, 0), 0);
  // Identifier 01, length 01 55 and 339 payload bytes FF frame into 350 bytes; they sum to 86,532
  // (0x15204): checksum 52 04.
  std::vector<std::uint8_t> packet(350, 0xFF);
  packet[0] = 0x01;
  packet[1] = 0x01;
  packet[2] = 0x55;
  // The length field 0x0155 = 341 gives 344 bytes to frame, which with the six-byte header makes
  // 350, the longest packet that is sent.
  ASSERT_EQ(ScsiSendPacket(record.get(), kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 1);
  Bytes expected = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x55};
  expected.insert(expected.end(), 339, 0xFF);
  expected.push_back(0x52);
  expected.push_back(0x04);
  const auto log = bus.log(id);
  EXPECT_EQ(log.packets, std::vector<Bytes>{expected});
  EXPECT_EQ(log.badPackets, 0);
}

TEST_F(CommandBytes, ImageReadWithoutRecordAnswersOne) {
  std::vector<std::uint8_t> image(kImageBytes);
  // Without a record, ReadImageLocked returns 1.
  EXPECT_EQ(ReadImageLocked(nullptr, image.data()), 1);
}

}  // namespace
