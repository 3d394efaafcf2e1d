// Library search path with sdtapi lacking SDT_ReadNewAppMsg, QorIDCardAPI complete, and neither
// Kestrun, QorImage nor WltRS.
#include "service/ReaderDll.h"
#include "service/tests/ServiceHttp.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using ::testing::ElementsAre;

class PartialLibraries : public SimTest {};

// sdtapi binds up to SDT_ReadNewAppMsg and stops there with 10014, so the earlier
// SDT_ReadBaseFPMsg is set; QorIDCardAPI binds fully, then the missing Kestrun.dll stops the Qor
// loader at 13000 before any QorImage export is bound.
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
  // Without WltRS the photo is not decoded, so GetPhoto answers 11001 and no data directory is
  // ever created.
  EXPECT_EQ(qor::GetPhoto(100), 11001);
  EXPECT_EQ(qor::getIDFrontImg(), "");
  EXPECT_EQ(qor::getIDBackImg(), "");
  // On port 9999 the base read answers 10012 even though QorIDCardAPI loaded, the same code as
  // with no library at all.
  EXPECT_EQ(qor::ReadBaseMsg(9999), 10012);
  EXPECT_FALSE(stdfs::exists(dataDir()));
}

}  // namespace

namespace {

using namespace qortest;

class PartialLibrariesOverHttp : public SimTest {};

TEST_F(PartialLibrariesOverHttp, MissingLibrariesShowAsTheirLoadCodes) {
  ServiceHttp http;
  setState(onReader(resident(), 9999));
  qor::m_iPort = 9999;
  // 0x271c is 10012, the ReadBaseMsg(9999) code above.
  EXPECT_EQ(http.record("/api/ReadMsg"),
            Json({{"code", "-1"}, {"retcode", "0x271c"}, {"retmsg", "加载 SDT_ReadBaseMsg 函数失败"}, {"errmsg", ""}}));
  setState(onReader(resident(), 1001));
  qor::m_iPort = 1001;
  const Json rec = http.record("/api/ReadMsg?cardImg=1");
  EXPECT_EQ(rec["code"], "0");
  EXPECT_EQ(rec["name"], "张三");
  // The read still succeeds, and the second code 0x2af9 is 11001, the GetPhoto failure, whose
  // message is joined to the success message with two bars.
  EXPECT_EQ(rec["retcode"], "0x90 0x2af9");
  EXPECT_EQ(rec["retmsg"], "操作成功||加载 GetBmp 函数失败");
  EXPECT_EQ(rec["photobase64"], "");
  EXPECT_EQ(rec["frontImg"], "");
  EXPECT_EQ(rec["backImg"], "");
  EXPECT_FALSE(stdfs::exists(dataDir()));
}

}  // namespace
