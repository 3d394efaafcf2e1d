// No card-reader library on the search path.
#include "service/ReaderDll.h"
#include "service/tests/ServiceHttp.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using ::testing::ElementsAre;

class NoLibraries : public SimTest {};

// Each loader reports its own code when its library file is absent: 10000 for sdtapi, 12000 for
// QorIDCardAPI and 11000 for WltRS, with one log line each in that order.
TEST_F(NoLibraries, EveryLoaderFailsAtItsFile) {
  EXPECT_EQ(loads().sdt, 10000);
  EXPECT_EQ(loads().qor, 12000);
  EXPECT_EQ(loads().wlt, 11000);
  EXPECT_THAT(loads().lines,
              ElementsAre("Load sdtapi.dll Failure", "Load QorIDCardAPI.dll Failure", "Load WltRS.dll Failure"));
  EXPECT_NE(qor::_DllSdtErr, 0u);
}

TEST_F(NoLibraries, EveryOperationAnswersItsFixedCode) {
  // A card lies on port 1001, so every failure below comes from the unbound exports and not from
  // the simulated reader.
  setState(onReader(resident(), 1001));
  EXPECT_EQ(qor::OpenPort(1001), 10003);
  EXPECT_EQ(qor::ClosePort(1001), 10004);
  EXPECT_EQ(qor::StartFindIDCard(1001), 10010);
  EXPECT_EQ(qor::SelectIDCard(1001), 10011);
  EXPECT_EQ(qor::ReadBaseMsg(1001), 10012);
  EXPECT_EQ(qor::ReadBaseFpMsg(9999), 10012);
  EXPECT_EQ(qor::GetSAMStatus(1001), 10007);
  EXPECT_EQ(qor::GetSAMID(1001), 10008);
  // On port 9999 the calls answer from the 12000 range rather than the 10000 range that port 1001
  // gives.
  EXPECT_EQ(qor::OpenPort(9999), 12004);
  EXPECT_EQ(qor::Qor_GetSAMID(9999), 12008);
  EXPECT_EQ(qor::FindReader(), 0);
  EXPECT_EQ(qor::Qor_M1Reaet(9999).status, 12009);
  EXPECT_EQ(qor::Qor_M1ReadBlock(9999, 1).status, 12011);
  EXPECT_EQ(qor::Qor_Beep(10), 12021);
  EXPECT_EQ(qor::GetPhoto(100), 11001);
  EXPECT_EQ(qor::getForeignerIDBackImage(), "");
  EXPECT_TRUE(logLines().empty());
  qor::freeLibs();  // releasing libraries that never loaded is harmless
}

}  // namespace

namespace {

using namespace qortest;

class NoLibrariesOverHttp : public SimTest {};

TEST_F(NoLibrariesOverHttp, ReadMsgAnswersTheOpenCode) {
  ServiceHttp http;
  setState(onReader(resident(), 1001));
  // 0x2713 is 10003, the code OpenPort(1001) returns when no library is loaded.
  EXPECT_EQ(http.record("/api/ReadMsg?Fp=1&cardImg=1"),
            Json({{"code", "-1"}, {"retcode", "0x2713"}, {"retmsg", "加载 SDT_OpenPort 函数失败"}, {"errmsg", ""}}));
  qor::m_iPort = 9999;
  // After switching to port 9999 the retcode 0x2ee4 is 12004, the OpenPort(9999) code.
  EXPECT_EQ(http.record("/api/ReadMsg"),
            Json({{"code", "-1"}, {"retcode", "0x2ee4"}, {"retmsg", "无法解析的错误"}, {"errmsg", ""}}));
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
