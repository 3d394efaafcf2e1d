#include <gtest/gtest.h>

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
  EXPECT_EQ(CountProbeDevices(), 3);
  DeviceRecordPtr r;
  EXPECT_EQ(OpenDevice(r, -1), -1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(bus.openHandles(), 0);  // every probe closed its handle
}

TEST_F(TransportTest, OnlyTheU3AnswerIsNumbered) {
  auto wrong = scannerSpec("W");
  wrong.faults.wrongProbe = true;
  bus.plug(wrong);
  auto failing = scannerSpec("F");
  failing.faults.checkCondition = true;
  bus.plug(failing);
  bus.plug(scannerSpec("G"));
  EXPECT_EQ(whoIsAt(0), 'G');
  EXPECT_EQ(CountProbeDevices(), 1);
  EXPECT_EQ(ProbeMassStorageDevice(nullptr), -1);
}

TEST_F(TransportTest, CloseDevice) {
  bus.plug(scannerSpec());
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  EXPECT_EQ(bus.openHandles(), 1);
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
  EXPECT_EQ(ScsiSendPacket(r.get(), kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 0);
  packet[2] = 0x57;  // n = 346: frames into 352 bytes, more than a packet may have
  EXPECT_EQ(ScsiSendPacket(r.get(), kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 0);
  packet[2] = 0x55;  // 350 bytes framed
  EXPECT_EQ(ScsiSendPacket(r.get(), kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 1);
  const auto log = bus.log(id);
  ASSERT_EQ(log.packets.size(), 1u);
  EXPECT_EQ(log.packets[0].size(), 350u);
  EXPECT_EQ(ScsiSendPacket(nullptr, kModuleAddress, packet.data(), packet.size(), kCommandTimeout), 0);
}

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
  bus.setImage(id, std::vector<std::uint8_t>(kImageBytes, 77));
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  bus.setFaults(id, c.faults);
  std::vector<std::uint8_t> image(kImageBytes, 0);
  EXPECT_EQ(CaptureImage(r.get(), kModuleAddress, image.data(), nullptr), c.expected == 0 ? 0 : c.expected);
  EXPECT_EQ(image[0] == 77, c.firstHalfWritten);
  EXPECT_EQ(image[kImageBytes - 1] == 77, c.secondHalfWritten);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImageTransfer,
    ::testing::Values(TransferCase{"clean", {}, 0, true, true},
                      TransferCase{"first half fails", {.failHalf = 1}, 1, false, false},
                      TransferCase{"second half fails", {.failHalf = 2}, 1, true, false},
                      TransferCase{"first half short", {.shortHalf = 1}, 1, true, false},
                      TransferCase{"second half short", {.shortHalf = 2}, 1, true, false},
                      TransferCase{"check condition", {.checkCondition = true}, -1, false, false},
                      TransferCase{"hang", {.hang = true}, -1, false, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(TransportTest, UnpluggedHandleFails) {
  const int id = bus.plug(scannerSpec());
  DeviceRecordPtr r;
  ASSERT_EQ(OpenDevice(r, 0), 0);
  bus.unplug(id);
  std::array<std::uint8_t, 32> page{};
  EXPECT_EQ(ReadNotepad(r.get(), kModuleAddress, 1, page.data()), -1);
  std::vector<std::uint8_t> image(kImageBytes);
  EXPECT_EQ(ReadImageLocked(r.get(), image.data()), 3);
}

}  // namespace
