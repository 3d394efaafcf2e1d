// Library search path with sdtapi lacking SDT_ReadNewAppMsg, QorIDCardAPI complete, and neither
// Kestrun, QorImage nor WltRS.
#include "service/ReaderDll.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using ::testing::ElementsAre;

class PartialLibraries : public SimTest {};

TEST_F(PartialLibraries, LoadersStopAtTheFirstMissingStep) {
  EXPECT_EQ(loads().sdt, 10014);
  EXPECT_EQ(loads().qor, 13000);
  EXPECT_EQ(loads().wlt, 11000);
  EXPECT_THAT(loads().lines,
              ElementsAre("Load SDT_ReadNewAppMsg Failure", "Load Kestrun.dll Failure", "Load WltRS.dll Failure"));
  EXPECT_NE(qor::_sdtReadBaseFPMsg, nullptr);
  EXPECT_EQ(qor::_sdtReadNewAppMsg, nullptr);
  EXPECT_NE(qor::_qor_USBHIDSendSound, nullptr);
  EXPECT_EQ(qor::_qor_KestrunBaseMsg, nullptr);
  EXPECT_EQ(qor::_qor_GetIDFrontImage, nullptr);
  EXPECT_EQ(qor::_DllQorImageApi, nullptr);
  EXPECT_EQ(qor::_wltGetBmp, nullptr);
}

TEST_F(PartialLibraries, TheBoundOperationsWork) {
  setState(onReader(resident()));
  EXPECT_EQ(qor::OpenPort(1001), 0x90);
  EXPECT_EQ(qor::ReadBaseFpMsg(1001), 0x90);
  EXPECT_EQ(qor::RCardMsg.Name, "张三");
  EXPECT_EQ(qor::GetPhoto(100), 11001);
  EXPECT_EQ(qor::getIDFrontImg(), "");
  EXPECT_EQ(qor::getIDBackImg(), "");
  EXPECT_EQ(qor::ReadBaseMsg(9999), 10012);
  EXPECT_FALSE(stdfs::exists(dataDir()));
}

}  // namespace
