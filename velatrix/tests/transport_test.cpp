/*
 * Tests the SCSI transport over the simulated bus from SimFixture. It covers how scanners are
 * probed and numbered, opening and closing device records, read lengths and time-outs, the size
 * limit on sent packets, the two-half image transfer under injected faults, and what the simulated
 * scanner itself refuses. TransportTest adds whoIsAt, which opens a numbered device and returns
 * the first byte of its notepad page 0, so the order of numbering can be checked by letter. Each
 * case plugs its own scanners and reads the bus log to see exactly what reached the device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "velatrix/Packet.h"

namespace {

using namespace qor::velatrix;
using velatrix_test::scannerSpec;

class TransportTest : public velatrix_test::SimTest {
 protected:
  // The first byte of the opened scanner's page 0 tells which one it is.
  char whoIsAt(int index) {
    DeviceRecordPtr r;
    // '-' marks an index at which no device opens.
    if (OpenDevice(r, index) != 0) return '-';
    std::array<std::uint8_t, 32> page{};
    ReadNotepad(r.get(), kModuleAddress, 0, page.data());
    return static_cast<char>(page[0]);
  }
};

TEST_F(TransportTest, DrivesAreNumberedBeforeDiskDevices) {
  auto a = scannerSpec("A");
  a.drive = 'E';
  bus.plug(a);
  EXPECT_EQ(whoIsAt(0), 'A');
  EXPECT_EQ(whoIsAt(1), '-');  // its disk device is number 0 of its own list
  EXPECT_EQ(CountProbeDevices(), 2);
  bus.plug(scannerSpec("B"));
  EXPECT_EQ(whoIsAt(1), 'B');
  EXPECT_EQ(whoIsAt(2), '-');
  // Plugging B, which has no drive letter, makes it index 1 and raises the count to 3.
  EXPECT_EQ(CountProbeDevices(), 3);
  DeviceRecordPtr r;
  // A negative index gives -1 and leaves the record null.
  EXPECT_EQ(OpenDevice(r, -1), -1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(bus.openHandles(), 0);  // every probe closed its handle
}

TEST_F(TransportTest, OnlyTheU3AnswerIsNumbered) {
  auto wrong = scannerSpec("W");
  // A scanner that answers the probe wrongly and one that reports a check condition are both left
  // out of the numbering, so G alone is index 0.
  wrong.faults.wrongProbe = true;
  bus.plug(wrong);
  auto failing = scannerSpec("F");
  failing.faults.checkCondition = true;
  bus.plug(failing);
  bus.plug(scannerSpec("G"));
  EXPECT_EQ(whoIsAt(0), 'G');
  EXPECT_EQ(CountProbeDevices(), 1);
  // Probing a null device gives -1.
  EXPECT_EQ(ProbeMassStorageDevice(nullptr), -1);
}

TEST_F(TransportTest, CloseDevice) {
  bus.plug(scannerSpec());
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  EXPECT_EQ(bus.openHandles(), 1);
  // Closing returns 0, nulls the record and releases its handle; closing the now-null record
  // returns 1.
  EXPECT_EQ(CloseDevice(r), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(bus.openHandles(), 0);
  EXPECT_EQ(CloseDevice(r), 1);
}

TEST_F(TransportTest, ReadOfOneByteAsksForTwoAndTimeOutsAreSeconds) {
  const int id = bus.plug(scannerSpec());
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  std::uint8_t buf[2] = {};
  std::uint32_t len = 1;
  // The one-byte read goes out as a two-byte read, and its 1-second time-out is raised to 2.
  ScsiRead(r.get(), buf, len, 1);
  std::array<std::uint8_t, 32> page{};
  ReadNotepad(r.get(), kModuleAddress, 1, page.data());
  const auto log = bus.log(id);
  EXPECT_EQ(log.readLengths.front(), 2u);
  // probe, the read raised to the command time-out, notepad command, notepad answer
  EXPECT_EQ(log.timeouts, (std::vector<std::uint32_t>{2, 2, 2, 8}));
}

TEST_F(TransportTest, OversizedPacketIsNotSent) {
  const int id = bus.plug(scannerSpec());
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  std::vector<std::uint8_t> packet(400, 0);
  packet[0] = 0x01;
  packet[1] = 0x01;
  packet[2] = 0x5C;  // n = 348 + 3
  // A length field of 0x15C gives a count of 351, which is refused before anything is sent.
  EXPECT_EQ(ScsiSendPacket(r.get(), kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 0);
  packet[2] = 0x57;  // n = 346: frames into 352 bytes, more than a packet may have
  EXPECT_EQ(ScsiSendPacket(r.get(), kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 0);
  packet[2] = 0x55;  // 350 bytes framed
  EXPECT_EQ(ScsiSendPacket(r.get(), kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 1);
  const auto log = bus.log(id);
  // Only the 350-byte packet reached the scanner.
  ASSERT_EQ(log.packets.size(), 1u);
  EXPECT_EQ(log.packets[0].size(), 350u);
  // With a null record nothing is sent and the result is 0.
  EXPECT_EQ(ScsiSendPacket(nullptr, kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 0);
}

// One fault setting per case, with the expected return of CaptureImage and whether each half of
// the image landed in the buffer.
struct TransferCase {
  const char* name;
  qor::sim::ScannerFaults faults;
  int expected;
  bool firstHalfWritten;
  bool secondHalfWritten;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class ImageTransfer : public TransportTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ImageTransfer, Halves) {
  const auto& c = GetParam();
  const int id = bus.plug(scannerSpec());
  // Every image byte is 77, so image[0] shows that the first half arrived and the last byte shows
  // the second.
  bus.setImage(id, std::vector<std::uint8_t>(kImageBytes, 77));
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  // A check condition set before opening would keep the scanner out of the numbering, as
  // OnlyTheU3AnswerIsNumbered shows, so faults are set only once the record is open.
  bus.setFaults(id, c.faults);
  std::vector<std::uint8_t> image(kImageBytes, 0);
  EXPECT_EQ(CaptureImage(r.get(), kModuleAddress, image.data(), nullptr), c.expected == 0 ? 0 : c.expected);
  EXPECT_EQ(image[0] == 77, c.firstHalfWritten);
  EXPECT_EQ(image[kImageBytes - 1] == 77, c.secondHalfWritten);
}

// A failure inside a half returns 1: a failed first half leaves the buffer untouched, while a
// short first half is still written and stops the second; a check condition or a hang returns -1
// with nothing written.
INSTANTIATE_TEST_SUITE_P(Faults, ImageTransfer,
                         ::testing::Values(TransferCase{"clean", {}, 0, true, true},
                                           TransferCase{"first half fails", {.failHalf = 1}, 1, false, false},
                                           TransferCase{"second half fails", {.failHalf = 2}, 1, true, false},
                                           TransferCase{"first half short", {.shortHalf = 1}, 1, true, false},
                                           TransferCase{"second half short", {.shortHalf = 2}, 1, true, false},
                                           TransferCase{"check condition", {.checkCondition = true}, -1, false, false},
                                           TransferCase{"hang", {.hang = true}, -1, false, false}),
                         [](const auto& info) {
                           // Parameter names may hold only letters, digits and underscores, so
                           // every other character becomes '_'.
                           std::string n = info.param.name;
                           for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// The simulated scanner takes only what a genuine one does, so that a driver that sends
// anything else fails its tests.
TEST_F(TransportTest, SimulatedScannerRefusesMalformedCommands) {
  const int id = bus.plug(scannerSpec());
  // Opening the simulated disk directly bypasses the driver, so raw requests can be sent.
  auto dev = bus.open("sim-disk-" + std::to_string(id));
  ASSERT_NE(dev, nullptr);
  std::uint8_t data[600] = {};
  auto run = [&](std::uint8_t op, qor::scsi::Direction dir, std::uint32_t length, int cdbByte = 0,
                 const std::vector<std::uint8_t>& bytes = {}) {
    std::copy(bytes.begin(), bytes.end(), data);
    qor::scsi::Request r;
    r.cdb[0] = op;
    // cdbByte picks one CDB byte to set to 0x01, so each call breaks exactly one field.
    if (cdbByte) r.cdb[cdbByte] = 0x01;
    r.direction = dir;
    r.data = data;
    r.length = length;
    r.timeoutSeconds = 2;
    const auto o = dev->execute(r);
    // A request counts as accepted only if it is delivered with status 0.
    return o.delivered && o.status == 0;
  };
  using qor::scsi::Direction;
  const std::vector<std::uint8_t> notepad1 = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                                              0x00, 0x04, 0x19, 0x01, 0x00, 0x1F};
  // The probe 0x87 is accepted only as a two-byte read with every other CDB byte zero.
  EXPECT_TRUE(run(0x87, Direction::In, 2));
  for (int b = 1; b <= 9; ++b) EXPECT_FALSE(run(0x87, Direction::In, 2, b)) << "CDB byte " << b;
  EXPECT_FALSE(run(0x87, Direction::In, 4));
  EXPECT_FALSE(run(0x87, Direction::Out, 2));
  // Sending a packet with 0x86 is refused when a CDB byte is set, when one byte too many is sent,
  // or when the address is not FF FF FF FF.
  EXPECT_FALSE(run(0x86, Direction::Out, 13, 9, notepad1));
  EXPECT_FALSE(run(0x86, Direction::Out, 14, 0, notepad1));  // one byte more than the packet
  std::vector<std::uint8_t> otherAddress = notepad1;
  otherAddress[5] = 0xFE;
  EXPECT_FALSE(run(0x86, Direction::Out, 13, 0, otherAddress));
  // Two of those three refused sends are counted as bad packets.
  EXPECT_EQ(bus.log(id).badPackets, 2);
  EXPECT_TRUE(run(0x86, Direction::Out, 13, 0, notepad1));
  // The command is sent again before each read attempt that follows.
  EXPECT_FALSE(run(0x85, Direction::In, 1024));  // an answer is read with 512
  EXPECT_TRUE(run(0x86, Direction::Out, 13, 0, notepad1));
  EXPECT_FALSE(run(0x85, Direction::In, 512, 3));
  EXPECT_TRUE(run(0x86, Direction::Out, 13, 0, notepad1));
  EXPECT_TRUE(run(0x85, Direction::In, 512));
  // Answer data starts at offset 10, after the nine bytes of header, address, identifier and
  // length and the one confirmation code byte.
  EXPECT_EQ(std::memcmp(data + 10, "VLTRXSCN01", 10), 0);
  // The image: the first half asks for 46,080, the second for what the first moved.
  std::vector<std::uint8_t> image(kImageBytes);
  const std::vector<std::uint8_t> capture = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05};
  auto read = [&](std::uint32_t length) {
    qor::scsi::Request r;
    r.cdb[0] = 0x85;
    r.data = image.data();
    r.length = length;
    r.timeoutSeconds = 2;
    const auto o = dev->execute(r);
    return o.delivered && o.status == 0;
  };
  EXPECT_TRUE(run(0x86, Direction::Out, 12, 0, capture));
  // The whole 92160 bytes cannot be read at once; the second half must equal what the first moved,
  // so 46079 fails after a first half of 46080.
  EXPECT_FALSE(read(92160));
  EXPECT_TRUE(read(46080));
  EXPECT_FALSE(read(46079));
  EXPECT_TRUE(read(46080));
}

TEST_F(TransportTest, UnpluggedHandleFails) {
  const int id = bus.plug(scannerSpec());
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  // Unplugging after opening leaves a handle whose requests fail: the notepad read gives -1 and
  // the image read gives 3.
  bus.unplug(id);
  std::array<std::uint8_t, 32> page{};
  EXPECT_EQ(ReadNotepad(r.get(), kModuleAddress, 1, page.data()), -1);
  std::vector<std::uint8_t> image(kImageBytes);
  EXPECT_EQ(ReadImageLocked(r.get(), image.data()), 3);
}

}  // namespace
