// Reader operations, photo and card pictures against the complete set of stand-ins.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "platform/fs/fs.h"
#include "platform/image/image.h"
#include "service/ReaderDll.h"
#include "service/tests/SimFixture.h"
#include "cmake/tests/Unbound.h"

namespace {

using namespace qortest;
using qor::RCardMsg;
using qor::testsupport::Unbound;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Loaders : public SimTest {};

// loads() gives 0 for each of the three libraries and their log lines in load order: sdtapi,
// QorIDCardAPI, WltRS.
TEST_F(Loaders, EveryLibraryBindsCompletely) {
  EXPECT_EQ(loads().sdt, 0);
  EXPECT_EQ(loads().qor, 0);
  EXPECT_EQ(loads().wlt, 0);
  EXPECT_THAT(loads().lines, ElementsAre("Load SdtApi Success", "Load QorIDCardAPI Success", "Load WltRS Success"));
  // A sample of entry pointers from each table, including late ones, must all be bound after
  // loading.
  for (void* e : {reinterpret_cast<void*>(qor::_sdtReadNewAppMsg), reinterpret_cast<void*>(qor::_qor_USBHIDSendSound),
                  reinterpret_cast<void*>(qor::_qor_KestrunBaseFPMsg),
                  reinterpret_cast<void*>(qor::_qor_GetIDTWBackImage), reinterpret_cast<void*>(qor::_wltGetBmp)}) {
    EXPECT_NE(e, nullptr);
  }
}

class ReaderOps : public SimTest {};

// The port chooses the library: 1001 goes to the SDT_ functions, the maker's port to the Qor_
// ones. Call lines read "name(args) = result" in decimal, so 144 is 0x90 and 159 is 0x9f.
TEST_F(ReaderOps, DispatchByPort) {
  setState(onReader(resident(), 1001));
  EXPECT_EQ(qor::OpenPort(1001), 0x90);
  EXPECT_EQ(qor::StartFindIDCard(1001), 0x9f);
  EXPECT_EQ(qor::SelectIDCard(1001), 0x90);
  EXPECT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(qor::ClosePort(1001), 0x90);
  EXPECT_THAT(callLines(), ElementsAre("SDT_OpenPort(1001) = 144", "SDT_StartFindIDCard(1001,1) = 159",
                                       "SDT_SelectIDCard(1001,1) = 144", "SDT_ReadBaseMsg(1001) = 144",
                                       "SDT_ClosePort(1001) = 144"));

  // On the maker's path Qor_OpenPort and Qor_KestrunBaseFPMsg return 0 yet the wrappers answer
  // 0x90, while StartFindIDCard and SelectIDCard pass 0 through; the read fills RCardMsg.
  setState(onReader(resident(), qor::kMakerPort));
  EXPECT_EQ(qor::OpenPort(9999), 0x90);
  EXPECT_EQ(qor::StartFindIDCard(9999), 0);
  EXPECT_EQ(qor::SelectIDCard(9999), 0);
  EXPECT_EQ(qor::ReadBaseFpMsg(9999), 0x90);
  EXPECT_EQ(qor::ClosePort(9999), 0x90);
  EXPECT_THAT(callLines(),
              ElementsAre("Qor_OpenPort(9999) = 0", "Qor_StartFindIDCard(9999,1) = 0", "Qor_SelectIDCard(9999,1) = 0",
                          "Qor_KestrunBaseFPMsg(9999) = 0", "Qor_ClosePort(9999) = 0"));
  EXPECT_EQ(RCardMsg.Name, "张三");

  // A result other than success passes through (sdtapi) or is kept by the maker's open.
  setState(onReader(resident(), 3));
  EXPECT_EQ(qor::OpenPort(1001), 0x01);
  EXPECT_EQ(qor::OpenPort(9999), 1);
  EXPECT_EQ(qor::StartFindIDCard(1001), 0x80);
}

// Each Unbound guard lasts to the end of its block; a wrapper with no bound entry answers its own
// code, 100xx for sdtapi and 120xx for the maker's library.
TEST_F(ReaderOps, UnboundEntriesAnswerTheirCodeWithoutCalling) {
  setState(onReader(resident(), 1001));
  {
    Unbound u_a(qor::_sdtOpenPort);
    Unbound u_b(qor::_sdtClosePort);
    Unbound u_c(qor::_sdtStartFindIDCard);
    Unbound u_d(qor::_sdtSelectIDCard);
    Unbound u_e(qor::_sdtGetSAMStatus);
    Unbound u_f(qor::_sdtGetSAMID);
    Unbound u_g(qor::_sdtReadBaseMsg);
    Unbound u_h(qor::_sdtReadBaseFPMsg);
    EXPECT_EQ(qor::OpenPort(1001), 10003);
    EXPECT_EQ(qor::ClosePort(1001), 10004);
    EXPECT_EQ(qor::StartFindIDCard(1001), 10010);
    EXPECT_EQ(qor::SelectIDCard(1001), 10011);
    EXPECT_EQ(qor::GetSAMStatus(1001), 10007);
    EXPECT_EQ(qor::GetSAMID(1001), 10008);
    EXPECT_EQ(qor::ReadBaseMsg(1001), 10012);
    EXPECT_EQ(qor::ReadBaseFpMsg(1001), 10012);
  }
  {
    Unbound u_a(qor::_qor_OpenPort);
    Unbound u_b(qor::_qor_ClosePort);
    Unbound u_c(qor::_qor_StartFindIDCard);
    Unbound u_d(qor::_qor_SelectIDCard);
    Unbound u_e(qor::_qor_GetSAMID);
    Unbound u_f(qor::_qor_KestrunBaseMsg);
    Unbound u_g(qor::_qor_KestrunBaseFPMsg);
    Unbound u_h(qor::_qor_findReader);
    Unbound u_i(qor::_qor_USBHIDControlBeep);
    Unbound u_j(qor::_qor_USBHIDSendSound);
    // Qor_GetCOMBaud uses the sdtapi entry, so unbinding it gives a baud of 0.
    Unbound u_k(qor::_sdtGetCOMBaud);
    EXPECT_EQ(qor::OpenPort(9999), 12004);
    EXPECT_EQ(qor::ClosePort(9999), 12007);
    EXPECT_EQ(qor::StartFindIDCard(9999), 12005);
    EXPECT_EQ(qor::SelectIDCard(9999), 12006);
    EXPECT_EQ(qor::Qor_GetSAMID(9999), 12008);
    // With both read entries unbound, the maker's port gets the same 10012 as sdtapi's.
    EXPECT_EQ(qor::ReadBaseMsg(9999), 10012);
    EXPECT_EQ(qor::ReadBaseFpMsg(9999), 10012);
    EXPECT_EQ(qor::FindReader(), 0);
    EXPECT_EQ(qor::Qor_Beep(10), 12021);
    EXPECT_EQ(qor::Qor_SendSound(1), 12022);
    EXPECT_EQ(qor::Qor_GetCOMBaud(3).baud, 0);
  }
  {
    // m_iPort is the maker's port, so the M1 calls take the USB-HID path; with both read entries
    // unbound the status is 12011.
    qor::m_iPort = 9999;
    Unbound a(qor::_qor_USBHIDM1ReadBlock);
    Unbound b(qor::_qor_SerialM1ReadBlock);
    EXPECT_EQ(qor::Qor_M1ReadBlock(9999, 4).status, 12011);
    Unbound c(qor::_qor_USBHIDM1Reset);  // the serial reset is still bound: same code on the USB-HID path
    const auto reset = qor::Qor_M1Reaet(9999);
    EXPECT_EQ(reset.status, 12009);
    EXPECT_EQ(reset.serial, 0u);
  }
  EXPECT_TRUE(callLines().empty());
  EXPECT_TRUE(logLines().empty());
}

// The maker's read maps its failure 5 to 0x41 and clears the record, so "old" becomes empty.
TEST_F(ReaderOps, BaseReadFailures) {
  // The maker's read: any failure is 0x41, and the record stays empty.
  Json state = onReader(resident(), 9999);
  state["results"] = {{"Qor_KestrunBaseMsg", 5}};
  setState(state);
  RCardMsg.Name = "old";
  EXPECT_EQ(qor::ReadBaseMsg(9999), 0x41);
  EXPECT_EQ(RCardMsg.Name, "");

  // sdtapi's failure passes through, and the photo buffer is cleared.
  qor::RWltBuf.fill(7);
  state = onReader(resident(), 1001);
  state["results"] = {{"SDT_ReadBaseMsg", 0x41}};
  setState(state);
  EXPECT_EQ(qor::ReadBaseMsg(1001), 0x41);
  EXPECT_EQ(qor::RWltBuf, decltype(qor::RWltBuf){});
  EXPECT_EQ(RCardMsg.CardNo, "");
}

// hexDigits is twice the template bytes: one fingerprint gives 1024 digits, two give 2048; the
// fourth case reports 70000, which is held to 1,024 bytes, again 2048 digits.
TEST_F(ReaderOps, FingerprintData) {
  struct Case {
    Json fingerprints;
    Json length;  // the length word the reader reports, or null
    std::size_t hexDigits;
    const char* describe;
  };
  const Case cases[] = {
      {Json::array(), nullptr, 0, "无指纹"},
      {Json::array({{{"status", 1}, {"finger", 11}, {"quality", 85}}}), nullptr, 1024, "指纹1:右手拇指注册成功,质量85"},
      {Json::array(
           {{{"status", 1}, {"finger", 11}, {"quality", 85}}, {{"status", 1}, {"finger", 17}, {"quality", 80}}}),
       nullptr, 2048, "指纹1:右手拇指注册成功,质量85,指纹2:左手食指注册成功,质量80"},
      // A length beyond the buffer is held to the buffer's 1,024 bytes.
      {Json::array({{{"status", 1}, {"finger", 12}, {"quality", 9}}, {{"status", 3}}}), 70000, 2048,
       "指纹1:右手食指注册成功,质量9,指纹2:未注册"},
  };
  // Every case runs on both the sdtapi port and the maker's port.
  for (int port : {1001, 9999}) {
    for (const auto& c : cases) {
      Json card = resident();
      card["fingerprints"] = c.fingerprints;
      if (!c.length.is_null()) card["fpLength"] = c.length;
      setState(onReader(card, port));
      ASSERT_EQ(qor::ReadBaseFpMsg(port), 0x90);
      EXPECT_EQ(RCardMsg.FpData.size(), c.hexDigits) << port;
      // Only lowercase hex digits.
      EXPECT_EQ(RCardMsg.FpData.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(RCardMsg.FpDescribe, c.describe) << port;
    }
  }
  // The template bytes travel unchanged.
  Json card = resident();
  card["fingerprints"] = Json::array({{{"status", 1}, {"finger", 11}, {"quality", 85}}});
  setState(onReader(card));
  ASSERT_EQ(qor::ReadBaseFpMsg(1001), 0x90);
  // The first seven template bytes come out as fourteen hex digits in order.
  EXPECT_EQ(RCardMsg.FpData.substr(0, 14), "43010207010b55");
  // A plain read afterwards empties them again.
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(RCardMsg.FpData, "");
  EXPECT_EQ(RCardMsg.FpDescribe, "");
}

TEST_F(ReaderOps, ErrorLinesAndTheOverlappedException) {
  Json state = onReader(resident(), 1001);
  state["lastErrors"] = {{"SDT_OpenPort", 5},          {"SDT_SelectIDCard", 997}, {"SDT_StartFindIDCard", 5},
                         {"SDT_GetSAMID", 997},        {"SDT_ReadBaseMsg", 997},  {"SDT_GetSAMStatus", 997},
                         {"Qor_GetSAMID", 997},        {"Qor_OpenPort", 997},     {"Qor_StartFindIDCard", 997},
                         {"Qor_USBHIDSendSound", 997}, {"SDT_ClosePort", 2}};
  setState(state);
  qor::OpenPort(1001);
  qor::StartFindIDCard(1001);  // no error line on this path
  qor::SelectIDCard(1001);
  qor::GetSAMID(1001);
  qor::ReadBaseMsg(1001);
  qor::GetSAMStatus(1001);
  qor::ClosePort(1001);
  qor::Qor_GetSAMID(1001);
  const std::string overlapped = "Overlapped I/O operation is in progress.";
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("SDT_OpenPort  返回结果为:0x90 错误为:", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "SDT_GetSAMStatus  返回结果为:0x90 错误为:" + overlapped);
  EXPECT_EQ(lines[2].rfind("SDT_ClosePort  返回结果为:0x90 错误为:", 0), 0u) << lines[2];
  // Qor_GetSAMID with the reader on sdtapi's port returns 0x1, logged with 997's text.
  EXPECT_EQ(lines[3], "Qor_GetSAMID  返回结果为:0x1 错误为:" + overlapped);

  // On the maker's port: two Qor_OpenPort lines, and none for Qor_StartFindIDCard or
  // Qor_USBHIDSendSound despite their 997.
  clearLog();
  state["reader"]["port"] = 9999;
  setState(state);
  qor::OpenPort(9999);
  qor::StartFindIDCard(9999);
  qor::m_iPort = 9999;
  qor::Qor_SendSound(3);
  EXPECT_THAT(logLines(), ElementsAre("Qor_OpenPort  返回结果为:0x90 错误为:" + overlapped,
                                      "Qor_OpenPort  返回结果为:0x90 错误为:" + overlapped));
}

// sdtapi's SAM ID becomes the dashed text shown. GetSAMID on the maker's port returns 0x01 and
// empties RSAMID. The maker's samId hex is formatted into the same dashed shape, with space-padded
// fields.
TEST_F(ReaderOps, SamIdentifier) {
  Json state = onReader(resident(), 1001);
  setState(state);
  qor::RSAMID = "old";
  EXPECT_EQ(qor::GetSAMID(1001), 0x90);
  EXPECT_EQ(qor::RSAMID, "51.02-  123456-0123456789-4294967295");
  EXPECT_EQ(qor::GetSAMID(9999), 0x01);
  EXPECT_EQ(qor::RSAMID, "");
  state["reader"]["port"] = 9999;
  state["samId"] = "0302100a010000000200000003000000";
  setState(state);
  EXPECT_EQ(qor::Qor_GetSAMID(9999), 0x90);
  EXPECT_EQ(qor::RSAMID, "23.1016-       1-0000000002-0000000003");
}

// The M1 block read on sdtapi's port returns -1 without a call; on port 0 the serial open gives 1,
// the port is closed again and the status is -1.
TEST_F(ReaderOps, M1BuzzerAndVoicePaths) {
  setState(onReader(resident(), 1001));
  qor::m_iPort = 1001;
  EXPECT_EQ(qor::Qor_M1ReadBlock(1001, 4).status, -1);
  EXPECT_TRUE(callLines().empty());

  qor::m_iPort = 0;
  EXPECT_EQ(qor::Qor_M1Reaet(0).status, -1);
  EXPECT_THAT(callLines(), ElementsAre("Qor_SerialOpen(0,0) = 1", "Qor_SerialClose(0) = 1"));

  clearCalls();
  qor::m_iPort = 3;
  // Serial port 3 with no reader there: the beep gives -1 and calls nothing.
  EXPECT_EQ(qor::Qor_Beep(50), -1);
  EXPECT_TRUE(callLines().empty());

  setState(onReader(resident(), 9999));
  qor::m_iPort = 9999;
  // On the maker's port the beep opens the port, sends the beep command and closes it again; the
  // M1 block read follows the same open, call, close order.
  EXPECT_EQ(qor::Qor_Beep(50), 0);
  EXPECT_THAT(callLines(),
              ElementsAre("Qor_OpenPort(9999) = 0", "Qor_USBHIDControlBeep(9999,4,50) = 0", "Qor_ClosePort(9999) = 0"));
  clearCalls();
  const auto block = qor::Qor_M1ReadBlock(9999, 8);
  EXPECT_EQ(block.status, 1);
  EXPECT_THAT(callNames(), ElementsAre("Qor_OpenPort", "Qor_USBHIDM1ReadBlock", "Qor_ClosePort"));

  Json serial = onReader(resident(), 3);
  serial["reader"]["baud"] = 9600;
  setState(serial);
  qor::m_iPort = 3;
  // m_CurrBaud is the baud passed to Qor_SerialOpen, as the expected 9600 shows.
  qor::m_CurrBaud = 9600;
  const std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The six-byte key of 0xFF bytes goes to the serial authentication between the serial open and
  // close.
  qor::Qor_M1AuthenKey(3, 0, 4, key);
  EXPECT_THAT(callLines(),
              ElementsAre("Qor_SerialOpen(3,9600) = 0", "Qor_SerialM1AuthenKey(3,0,4) = 1", "Qor_SerialClose(3) = 0"));
}

// FindReader returns the port of the reader found, here 5, and logs success; with an empty state
// it returns 0 and logs the failure message. The success line ends in a space.
TEST_F(ReaderOps, DiscoveryCalls) {
  Json serial = onReader(resident(), 5);
  serial["reader"]["baud"] = 115200;
  setState(serial);
  EXPECT_EQ(qor::FindReader(), 5);
  const auto baud = qor::Qor_GetCOMBaud(5);
  EXPECT_EQ(baud.status, 0x90);
  EXPECT_EQ(baud.baud, 115200);
  setState(Json::object());
  EXPECT_EQ(qor::FindReader(), 0);
  EXPECT_THAT(logLines(), ElementsAre("读卡器连接成功，端口:5 ", "读卡器连接失败，请连接读卡器!"));
}

// ---- Photo ---------------------------------------------------------------------------------------

class Photo : public SimTest {
 protected:
  // A holder name of this process's own: the program folder is shared by every test process,
  // so a photo file written there must not carry a name another process may use at the same time.
  static std::string ownHolder(const std::string& name) { return name + std::to_string(::getpid()); }
  // Empty when PhotoBase64 is not valid base64.
  std::vector<std::uint8_t> photoJpeg() {
    auto bytes = qor::image::base64Decode(RCardMsg.PhotoBase64);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }
};

// The data folder does not exist before GetPhoto, which creates it. The last call is the decoder,
// given the .wlt path and 2. Quality 1 gives a smaller photo than 90, and 100 a larger one.
TEST_F(Photo, DecodesToAJpegOfThePhotoSize) {
  setState(onReader(resident()));
  ASSERT_FALSE(stdfs::exists(dataDir()));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(qor::GetPhoto(90), 1);
  const auto info = qor::image::jpegInfo(photoJpeg());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 102);
  EXPECT_EQ(info->height, 126);
  // Only the compressed photo stays, named after its holder.
  EXPECT_THAT(dataFiles(), ElementsAre("张三_110101199001011234.wlt"));
  EXPECT_THAT(callLines().back(), HasSubstr(qor::fs::toUtf8(dataDir() / "张三_110101199001011234.wlt") + ",2) = 1"));

  const std::size_t q90 = RCardMsg.PhotoBase64.size();
  EXPECT_EQ(qor::GetPhoto(1), 1);
  EXPECT_LT(RCardMsg.PhotoBase64.size(), q90);
  EXPECT_EQ(qor::GetPhoto(100), 1);
  EXPECT_GT(RCardMsg.PhotoBase64.size(), q90);
  EXPECT_THAT(dataFiles(), ElementsAre("张三_110101199001011234.wlt"));
}

TEST_F(Photo, GreyPhotoOfAForeigner) {
  setState(onReader(foreigner()));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(qor::GetPhoto(100), 1);
  const auto info = qor::image::jpegInfo(photoJpeg());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 90);
  EXPECT_EQ(info->height, 110);
}

// Names with path parts or control bytes; every .wlt found anywhere under root_ must sit directly
// in the data folder, and each is removed so the next name's check starts clean.
TEST_F(Photo, HostileNamesStayInTheDataFolder) {
  for (const char* name : {"../x", "a/b", "..\\..\\y", "a\x01\x02z", "/etc/passwd", ".."}) {
    Json card = resident();
    card["fields"]["name"] = name;
    card["fields"]["cardno"] = "../../n";
    setState(onReader(card));
    ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
    EXPECT_EQ(qor::GetPhoto(100), 1) << name;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file() && e.path().extension() == ".wlt") {
        EXPECT_EQ(e.path().parent_path(), dataDir()) << e.path();
        stdfs::remove(e.path());
      }
    }
  }
}

// GetBmp returning -2 makes the decode in the data folder fail, and the photo is then made in the
// program folder: a .wlt in both places, no BMP left, one log line with -2 as 0xfffffffe. With -1
// both tries fail, the photo text is emptied and two lines are logged.
TEST_F(Photo, FallsBackToTheProgramFolder) {
  const std::string holder = ownHolder("回退");
  Json card = resident();
  card["fields"]["name"] = holder;
  Json state = onReader(card);
  state["results"] = {{"GetBmp", {-2, nullptr}}};
  setState(state);
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(qor::GetPhoto(100), 1);
  const auto programWlt = qor::getCurrentDirectory() / qor::fs::fromUtf8(holder + "_110101199001011234.wlt");
  EXPECT_TRUE(stdfs::exists(programWlt));
  EXPECT_TRUE(stdfs::exists(dataDir() / qor::fs::fromUtf8(holder + "_110101199001011234.wlt")));
  EXPECT_FALSE(stdfs::exists(qor::getCurrentDirectory() / qor::fs::fromUtf8(holder + "_110101199001011234.bmp")));
  EXPECT_TRUE(qor::image::jpegInfo(photoJpeg()));
  EXPECT_THAT(logLines(), ElementsAre("GetBmp  返回结果为:0xfffffffe 错误为:The operation completed successfully."));
  stdfs::remove(programWlt);

  clearLog();
  state["results"] = {{"GetBmp", -1}};
  setState(state);
  RCardMsg.PhotoBase64 = "stale";
  EXPECT_EQ(qor::GetPhoto(100), -1);
  EXPECT_EQ(RCardMsg.PhotoBase64, "");
  EXPECT_EQ(logLines().size(), 2u);
  stdfs::remove(programWlt);
}

// The decoder's -4 for this photo data is the result, and no photo is kept; the .wlt in the
// program folder is removed by hand.
TEST_F(Photo, DecoderResultsForBadPhotoData) {
  Json card = resident();
  card["photoHex"] = "5858585801000100030100";  // bad magic
  const std::string holder = ownHolder("坏照片");
  card["fields"]["name"] = holder;
  setState(onReader(card));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(qor::GetPhoto(100), -4);
  EXPECT_EQ(RCardMsg.PhotoBase64, "");
  stdfs::remove(qor::getCurrentDirectory() / qor::fs::fromUtf8(holder + "_110101199001011234.wlt"));
}

// Both photo calls answer 11001 with the decoder unbound, and nothing is written.
TEST_F(Photo, UnboundDecoderWritesNothing) {
  setState(onReader(resident()));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  Unbound u(qor::_wltGetBmp);
  EXPECT_EQ(qor::GetPhoto(100), 11001);
  EXPECT_EQ(qor::GetPhoto1(100, dataDir() / "tmp.bmp"), 11001);
  EXPECT_TRUE(dataFiles().empty());
}

// A folder in place of each .wlt makes the creation fail with 13000 and a Create err= line; the
// decoder is never called on what is already there.
TEST_F(Photo, UnwritablePhotoFileIsReported) {
  setState(onReader(resident()));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  // A folder where the photo file should go: it cannot be created.
  stdfs::create_directories(dataDir() / "张三_110101199001011234.wlt");
  stdfs::create_directories(dataDir() / "tmp.wlt");
  EXPECT_EQ(qor::GetPhoto(100), 13000);
  EXPECT_EQ(qor::GetPhoto1(100, dataDir() / "tmp.bmp"), 13000);
  EXPECT_THAT(logLines().front(), HasSubstr("Create err="));
  EXPECT_TRUE(callLines().size() == 1);  // only the read, no decoding of an old file
}

// A 4,096-byte file size limit lets the .wlt be written but cuts the BMP short. SIGXFSZ is ignored
// so the oversized write fails instead of killing the process; limit and handler are restored
// right after. Both calls give -1, both .wlt files stay, and no BMP is left.
TEST_F(Photo, ADecodingCutShortLeavesNoBmp) {
  const std::string holder = ownHolder("半张");
  Json card = resident();
  card["fields"]["name"] = holder;
  setState(onReader(card));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  // Room for the photo file but not for the BMP (a file size limit in place of a full disk).
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int photo = qor::GetPhoto(100);
  const int front = qor::GetPhoto1(100, dataDir() / "tmp.bmp");
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(photo, -1);
  EXPECT_EQ(front, -1);
  const std::string base = holder + "_110101199001011234";
  EXPECT_THAT(dataFiles(), ElementsAre("tmp.wlt", base + ".wlt"));
  EXPECT_FALSE(stdfs::exists(qor::getCurrentDirectory() / qor::fs::fromUtf8(base + ".bmp")));
  stdfs::remove(qor::getCurrentDirectory() / qor::fs::fromUtf8(base + ".wlt"));
}

// In this table a .wlt stays at the full 1,024 bytes and goes when empty or at 512. A BMP or JPEG
// beside a .wlt of the same name goes, as do the .tmp files of photo writes, while unrelated files
// stay.
TEST_F(Photo, AStartRemovesWhatACutReadLeft) {
  const std::string whole(1024, 'w');
  struct File {
    const char* name;
    std::string bytes;
    bool stays;
  };
  const std::vector<File> files = {
      // The photo files of whole reads, and what is not the photo road's.
      {"张三_1.wlt", whole, true},
      {"tmp.wlt", whole, true},
      {"config.ini", "", true},
      {"mine.bmp", "x", true},
      {"mine.jpg", "x", true},
      {"mine.tmp", "x", true},
      // The outside libraries' files beside a photo file, which a read always removes.
      {"张三_1.bmp", "BM whole", false},
      {"张三_1.jpg", "", false},
      {"tmp.bmp", "", false},
      {"tmp.jpg", "\xff\xd8", false},
      // Cut photo files: the temporary files of whole-file writes, and an earlier version's.
      {"李四_2.wlt.tmp", "", false},
      {"张三_1.jpg.tmp", "\xff", false},
      {"王五_3.wlt", "", false},
      {"王五_3.bmp", "", false},
      {"赵六_4.wlt", whole.substr(0, 512), false},
  };
  // The data folder is made here because the files are written straight into it.
  stdfs::create_directories(dataDir());
  for (const auto& f : files) std::ofstream(dataDir() / qor::fs::fromUtf8(f.name), std::ios::binary) << f.bytes;
  qor::removePhotoLeftovers();
  for (const auto& f : files) EXPECT_EQ(stdfs::exists(dataDir() / qor::fs::fromUtf8(f.name)), f.stays) << f.name;
}

// ---- Card pictures -------------------------------------------------------------------------------

class Pictures : public SimTest {
 protected:
  // The arguments the picture library received, one a line, after the export name.
  std::vector<std::string> args(const std::string& base64) {
    auto bytes = qor::image::base64Decode(base64);
    if (!bytes || !qor::image::jpegInfo(*bytes)) return {};
    return splitLines(jpegComment(*bytes));
  }
  std::string jpg() const { return qor::fs::toUtf8(dataDir() / "tmp.jpg"); }
  std::string bmp() const { return qor::fs::toUtf8(dataDir() / "tmp.bmp"); }
};

// A validity end of 长期 shows up as "2015.01.01-长期". The front picture gets the card fields, then
// the BMP and JPEG paths and the photo size, and only tmp.wlt is left afterwards.
TEST_F(Pictures, ResidentCard) {
  Json card = resident();
  card["fields"]["userlifee"] = "长期";
  setState(onReader(card));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_THAT(args(qor::getIDFrontImg()),
              ElementsAre("Qor_GetIDFrontImage", "张三", "男", "汉", "19900101", "北京市东城区示例胡同1号",
                          "110101199001011234", bmp(), jpg(), "photo=102x126"));
  EXPECT_THAT(args(qor::getIDBackImg()),
              ElementsAre("Qor_GetIDBackImage", "北京市公安局东城分局", "2015.01.01-长期", jpg()));
  EXPECT_THAT(dataFiles(), ElementsAre("tmp.wlt"));
}

// The Hong Kong–Macao and Taiwan back pictures receive the same four fields.
TEST_F(Pictures, HongKongMacaoTaiwanCard) {
  setState(onReader(hmt()));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_THAT(args(qor::getIDHMTFrontImg()),
              ElementsAre("Qor_GetIDHMTFrontImage", "李四", "女", "19851231", "香港特别行政区", "810000198512310027",
                          bmp(), jpg(), "photo=102x126"));
  const char* const back[] = {"公安部出入境管理局", "2020.01.01-2025.01.01 01", "01", "H12345678"};
  EXPECT_THAT(args(qor::getIDHMBackImg()),
              ElementsAre("Qor_GetIDHMBackImage", back[0], back[1], back[2], back[3], jpg()));
  EXPECT_THAT(args(qor::getIDTwBackImg()),
              ElementsAre("Qor_GetIDTWBackImage", back[0], back[1], back[2], back[3], jpg()));
  EXPECT_THAT(dataFiles(), ElementsAre("tmp.wlt"));
}

// Sex "1" becomes 男/M, "2" becomes 女/F, and an empty sex also 女/F; the back picture gets only the
// JPEG path.
TEST_F(Pictures, ForeignerCard) {
  for (auto [sex, text] : {std::pair{"1", "男/M"}, std::pair{"2", "女/F"}, std::pair{"", "女/F"}}) {
    Json card = foreigner();
    card["fields"]["sex"] = sex;
    setState(onReader(card));
    ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
    EXPECT_THAT(args(qor::getForeignerIDFrontImage()),
                ElementsAre("Qor_GetForeignerIDFrontImage", "SMITH, JOHN PAUL", "约翰", text, "1970.02.03", "美国/USA",
                            "2018.01.01-2028.01.01", "1100", "USA110070020300", bmp(), jpg(), "photo=90x110"));
  }
  EXPECT_THAT(args(qor::getForeignerIDBackImage()), ElementsAre("Qor_GetForeignerIDBackImage", jpg()));
  EXPECT_THAT(dataFiles(), ElementsAre("tmp.wlt"));
}

// The library returns 0 and writes nothing while GetBmp fails with -3: the result is empty, the
// earlier card's tmp.jpg and tmp.bmp are removed rather than returned, and only tmp.wlt remains.
TEST_F(Pictures, NoStalePictureAndNoPhotoLeftBehind) {
  setState(onReader(resident()));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  // Files of an earlier card; the picture library writes nothing this time.
  stdfs::create_directories(dataDir());
  std::ofstream(dataDir() / "tmp.jpg") << "old picture";
  std::ofstream(dataDir() / "tmp.bmp") << "old photo";
  Json state = onReader(resident());
  state["results"] = {{"Qor_GetIDFrontImage", 0}, {"GetBmp", -3}};
  setState(state);
  EXPECT_EQ(qor::getIDFrontImg(), "");
  EXPECT_THAT(dataFiles(), ElementsAre("tmp.wlt"));
}

// With the export unbound, no picture, no data folder and no call but the read.
TEST_F(Pictures, UnboundExportTouchesNothing) {
  setState(onReader(resident()));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  Unbound u(qor::_qor_GetIDFrontImage);
  EXPECT_EQ(qor::getIDFrontImg(), "");
  EXPECT_FALSE(stdfs::exists(dataDir()));
  EXPECT_THAT(callNames(), ElementsAre("SDT_ReadBaseMsg"));
}

// A Chinese name arrives unchanged both in the .wlt file name and in the picture library's
// arguments.
TEST_F(Pictures, ChineseNamesSurviveTheGbkPath) {
  Json card = resident();
  card["fields"]["name"] = "欧阳娜娜";
  setState(onReader(card));
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(qor::GetPhoto(100), 1);
  EXPECT_THAT(dataFiles(), ElementsAre("欧阳娜娜_110101199001011234.wlt"));
  EXPECT_THAT(args(qor::getIDFrontImg())[1], "欧阳娜娜");
}

}  // namespace

namespace {

using namespace qortest;

class DataFolder : public SimTest {};

// A nested APPDATA folder is created with its parents. With APPDATA empty, HOME at root_ and
// XDG_CONFIG_HOME unset, the folder must lie under root_, be named Qoravint, and not sit directly
// below the file-system root.
TEST_F(DataFolder, CreatedWithItsParentsAndNeverAtTheRoot) {
  ::setenv("APPDATA", (root_ / "deep" / "er").c_str(), 1);
  EXPECT_EQ(qor::getAppDataDirectory(), root_ / "deep" / "er" / "Qoravint");
  EXPECT_TRUE(stdfs::is_directory(root_ / "deep" / "er" / "Qoravint"));
  // An empty APPDATA falls back to the user's folder rather than the file-system root.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = xdg ? xdg : "";
  ::setenv("APPDATA", "", 1);
  ::setenv("HOME", root_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // HOME and XDG_CONFIG_HOME are restored right after this call, before any check can end the
  // test.
  const stdfs::path dir = qor::getAppDataDirectory();
  ::setenv("HOME", home.c_str(), 1);
  if (xdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  EXPECT_NE(dir.parent_path(), dir.root_path());
  EXPECT_EQ(dir.filename(), "Qoravint");
  EXPECT_EQ(dir.string().rfind(root_.string(), 0), 0u) << dir;
}

}  // namespace
