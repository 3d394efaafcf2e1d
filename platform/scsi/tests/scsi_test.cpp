// The system transport on a machine without scanners: the lists are readable and hold no
// scanner, and a path that is no device does not open.
#include <gtest/gtest.h>

#include "platform/scsi/scsi.h"

namespace {

constexpr qor::scsi::UsbId kIds[] = {{"7899", "0650"}, {"28ED", "4000"}};

TEST(ScsiSystemTransport, ListsAreWellFormed) {
  auto& t = qor::scsi::systemTransport();
  const auto ids = t.deviceInstanceIds();
  ASSERT_TRUE(ids.has_value());
  for (const auto& id : *ids) {
    EXPECT_FALSE(id.empty());
    if (id.rfind("USB\\VID_", 0) == 0) {
      EXPECT_NE(id.find("&PID_"), std::string::npos) << id;
    }
  }
  for (const auto& p : t.diskPaths(kIds)) EXPECT_FALSE(p.empty());
  for (const auto& p : t.drivePaths()) EXPECT_EQ(p.rfind("\\\\.\\", 0), 0u) << p;
}

TEST(ScsiSystemTransport, MissingPathDoesNotOpen) {
#ifdef _WIN32
  EXPECT_EQ(qor::scsi::systemTransport().open("\\\\.\\NoSuchDevice7899"), nullptr);
#else
  EXPECT_EQ(qor::scsi::systemTransport().open("/dev/no-such-sg-node"), nullptr);
#endif
}

}  // namespace
