/*
 * Checks the scanner discovery helpers: IsScannerInstanceId against a table of instance
 * identifiers, and CountAttachedScanners against the device list of the simulated bus, including
 * the case where the list cannot be read.
 */
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "velatrix/Discovery.h"

namespace {

using qor::velatrix::CountAttachedScanners;
using qor::velatrix::IsScannerInstanceId;

TEST(IsScannerInstanceId, Identifiers) {
  // Accepted only with the pair VID_28ED/PID_4000 or VID_7899/PID_0650, in any letter case and in
  // either order; a crossed pair, a non-USB prefix or a truncated product number is refused.
  const std::pair<const char*, bool> cases[] = {
      {"USB\\VID_28ED&PID_4000\\5&1A2B3C&0&1", true},
      {"USB\\VID_7899&PID_0650\\0001", true},
      {"usb\\vid_28ed&pid_4000\\x", true},
      {"USB\\PID_0650&VID_7899", true},
      {"USB\\VID_7899&PID_0651\\0001", false},
      {"USB\\VID_28ED&PID_0650\\0001", false},
      {"HID\\VID_28ED&PID_4000\\0001", false},
      {"USBSTOR\\DISK&VEN_&PROD_\\VID_28ED&PID_4000", true},  // begins with USB
      {"USB\\VID_28ED", false},
      {"USB\\VID_28ED&PID_400", false},
      {"USB\\ROOT_HUB30\\4&1", false},
      {"", false},
  };
  for (auto [id, expected] : cases) EXPECT_EQ(IsScannerInstanceId(id), expected) << id;
}

class CountTest : public velatrix_test::SimTest {};

// The two entries added first are other devices and must not be counted; only the two plugged
// scanners, one under each accepted pair, make the count 2.
TEST_F(CountTest, CountsScannersInTheDeviceList) {
  EXPECT_EQ(CountAttachedScanners(), 0);
  bus.addListEntry("PCI\\VEN_8086&DEV_A12F\\3&11583659&0&A0");
  bus.addListEntry("USB\\VID_046D&PID_C52B\\5&2");
  bus.plug(velatrix_test::scannerSpec());
  auto other = velatrix_test::scannerSpec();
  other.vendor = "7899";
  other.product = "0650";
  bus.plug(other);
  EXPECT_EQ(CountAttachedScanners(), 2);
  bus.setListFails(true);
  // A device list that cannot be read gives -1, not 0.
  EXPECT_EQ(CountAttachedScanners(), -1);
}

}  // namespace
