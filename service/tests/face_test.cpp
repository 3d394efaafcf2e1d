// /api/FaceMatch and /api/takePhoto against the stand-in face program, placed as ./Vizorel in a
// working folder of the test's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <utility>  // Boost 1.74 with g++ 12 in C++20 needs it before Asio
#include <boost/asio.hpp>

#include "cmake/tests/Eventually.h"
#include "cmake/tests/QorCardProcess.h"
#include "platform/http/limits.h"
#include "platform/image/image.h"
#include "service/FaceMatch.h"
#include "service/QorCard.h"
#include "service/tests/ServiceHttp.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using qor::testsupport::eventually;
using namespace std::chrono_literals;
using Reply = nlohmann::ordered_json;

// Expected retmsg of every -100 reply.
const char* const kPhotoError = "传入照片数据错误，支持bmp和jpg格式的Base64编码照片";

// A 24 by 16 single-channel image. Pixel i is i times seed, truncated to a byte; for example, seed
// 3 gives 0, 3, 6, and so on, wrapping at 256.
qor::image::Image greyImage(int seed) {
  qor::image::Image img;
  img.width = 24;
  img.height = 16;
  img.channels = 1;
  for (int i = 0; i < img.width * img.height; ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * seed));
  return img;
}

// A small JPEG photo whose base64 holds "+" and "/".
const std::string& photo() {
  // Tries seeds 1, 2, and so on until the JPEG's base64 contains both '+' and '/', which a query
  // must carry intact. The static runs the search once per process and keeps the raw JPEG bytes.
  static const std::string bytes = [] {
    for (int seed = 1;; ++seed) {
      const std::vector<std::uint8_t> jpeg = qor::image::encodeJpeg(greyImage(seed), 90);
      const std::string b64 = qor::image::base64Encode(jpeg);
      if (b64.find('+') != std::string::npos && b64.find('/') != std::string::npos)
        return std::string(jpeg.begin(), jpeg.end());
    }
  }();
  return bytes;
}
std::string photoBase64() { return qor::image::base64Encode(photo()); }

// Keeps only ASCII letters and digits; every other byte becomes %XX in upper-case hex. For
// example, '+' gives %2B, and each byte of a UTF-8 character is escaped separately.
std::string urlEscape(const std::string& s) {
  std::string out;
  for (const unsigned char ch : s) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      // Room for '%', two hex digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

class Face : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    work_ = root_ / "work";
    stdfs::create_directories(work_);
    // The service starts ./Vizorel/Vizorel relative to the current directory, as the command line
    // logged in the -2 test shows, so the link goes into a working folder that becomes the current
    // one.
    stdfs::create_directory_symlink(QOR_VIZOREL_DIR, work_ / "Vizorel");
    oldCwd_ = stdfs::current_path();
    stdfs::current_path(work_);
    // Undoes a shorter limit that an earlier test may have set.
    qor::setVizorelAnswerLimit(qor::kVizorelAnswerLimit);
    vizorel(Json::object());
  }
  void TearDown() override {
    qor::closeVizorel();
    stdfs::current_path(oldCwd_);
    SimTest::TearDown();
  }

  // The stand-in's settings, beside a card on the reader.
  void vizorel(const Json& settings) {
    // The whole state file is rewritten, so the card and these settings replace any earlier state.
    Json s = onReader(resident());
    s["vizorel"] = settings;
    std::ofstream(simDir() / "state.json") << s.dump();
  }
  std::vector<Json> events(const char* kind) const {
    // Each line of vizorel.log is one JSON object, picked by its key: "args" for a start, "line"
    // for a request, "end" for the child ending by itself.
    std::ifstream in(simDir() / "vizorel.log");
    std::vector<Json> out;
    for (std::string l; std::getline(in, l);) {
      Json j = Json::parse(l);
      if (j.contains(kind)) out.push_back(j);
    }
    return out;
  }
  std::vector<Json> starts() const { return events("args"); }
  std::vector<Json> requests() const { return events("line"); }

  // Dispatches into the router without a socket and expects HTTP 200 even for failures. Parsing is
  // lenient, so a body that is not JSON fails the is_object check instead of throwing.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& contentType = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    qor::http::Context c(method, target, body, headers);
    router_->dispatch(c);
    EXPECT_EQ(c.status(), 200) << target;
    Reply j = Reply::parse(c.responseBody(), nullptr, false);
    EXPECT_TRUE(j.is_object()) << c.responseBody();
    return j;
  }
  // The base64 is appended unescaped, so its '+' and '/' reach the router as they are.
  Reply match(const std::string& query = "") { return call("GET", "/api/FaceMatch?image=" + photoBase64() + query); }

  // Expected arguments of one start, with defaults of detect count 3, whole image true and voice
  // true. For example, args("80") differs from args("70") only in threshold=80.
  static std::vector<std::string> args(const std::string& threshold, const std::string& count = "3",
                                       const std::string& whole = "true", const std::string& voice = "true") {
    return {"path=" + qor::getAppDataPath() + "/photo.jpg",
            "auto_detect=true",
            "threshold=" + threshold,
            "detect_count=" + count,
            "whole_image=" + whole,
            "voice=" + voice};
  }
  static void expectRecord(const Reply& j, const std::string& code, const std::string& msg, const std::string& score) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The ordered Reply keeps the key order, so an extra, missing or reordered field fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"retcode", "retmsg", "Score", "CamImg"}));
    EXPECT_EQ(j.value("retcode", ""), code);
    EXPECT_EQ(j.value("retmsg", ""), msg);
    EXPECT_EQ(j.value("Score", ""), score);
  }
  // The camera picture came back as a JPEG.
  static void expectCamImg(const Reply& j) {
    // Fails if CamImg is not base64 or its bytes do not carry a readable JPEG header.
    const auto bytes = qor::image::base64Decode(j.value("CamImg", ""));
    ASSERT_TRUE(bytes);
    const auto info = qor::image::jpegInfo(*bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 64);
  }
  void expectNoWorkFiles() const {
    // Neither photo.jpg nor cam.jpg may be left in the data folder after a request.
    EXPECT_FALSE(stdfs::exists(dataDir() / "photo.jpg"));
    EXPECT_FALSE(stdfs::exists(dataDir() / "cam.jpg"));
  }
  // Signal 0 only checks that the pid exists. A child that has ended but not been reaped still
  // counts as alive.
  static bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }
  std::unique_ptr<QorCardProcess> startService(std::uint16_t port);

  std::shared_ptr<qor::http::Router> router_ = qor::getWebApiEcho();
  stdfs::path work_, oldCwd_;
};

TEST_F(Face, StartsOnceKeepsTheChildAndRestartsItForOtherSettings) {
  ASSERT_NE(photoBase64().find('+'), std::string::npos);
  // The "+" of the photo left unescaped in the query.
  Reply j = match();
  expectRecord(j, "0", "比对成功", "85");
  expectCamImg(j);
  expectNoWorkFiles();
  ASSERT_EQ(starts().size(), 1u);
  // Without query settings the child starts with threshold 70.
  EXPECT_EQ(starts()[0]["args"].get<std::vector<std::string>>(), args("70"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["line"], qor::getAppDataPath() + "/photo.jpg");
  EXPECT_EQ(requests()[0]["photoSize"], photo().size());
  // The photo file written for the child has mode 0600.
  EXPECT_EQ(requests()[0]["photoMode"], 0600);

  expectRecord(match("&threshold=70&detect_count=3"), "0", "比对成功", "85");
  ASSERT_EQ(starts().size(), 1u);
  // Identical settings reuse the running child: the second request goes to the same pid.
  EXPECT_EQ(requests()[1]["pid"], starts()[0]["pid"]);

  expectRecord(match("&threshold=80"), "0", "比对成功", "85");
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_EQ(starts()[1]["args"].get<std::vector<std::string>>(), args("80"));
  // The child with the old threshold is gone, not just left behind.
  EXPECT_FALSE(alive(starts()[0]["pid"]));
  expectNoWorkFiles();
}

// Each setting alone, changed from the running child's, restarts it with the new value.
TEST_F(Face, EachSettingAloneRestartsTheChild) {
  const struct {
    const char* query;
    std::vector<std::string> args;
  } cases[] = {
      {"&threshold=80", args("80")},
      {"&detect_count=5", args("70", "5")},
      {"&whole_image=false", args("70", "3", "false")},
      {"&voice=false", args("70", "3", "true", "false")},
  };
  for (const auto& tc : cases) {
    // Each round first matches with defaults, so every case changes exactly one setting against a
    // default child.
    expectRecord(match(), "0", "比对成功", "85");
    const std::size_t before = starts().size();
    const long pid = starts().back()["pid"];
    expectRecord(match(tc.query), "0", "比对成功", "85");
    ASSERT_EQ(starts().size(), before + 1) << tc.query;
    EXPECT_EQ(starts().back()["args"].get<std::vector<std::string>>(), tc.args) << tc.query;
    EXPECT_FALSE(alive(pid)) << tc.query;
  }
  // Every request line ended in CR LF.
  for (const Json& r : requests()) EXPECT_TRUE(r["crlf"]) << r.dump();
}

// What the child is given is no image: it answers a failure, which the reply carries.
TEST_F(Face, APhotoThatIsNoImageIsAFailure) {
  std::string random;
  unsigned v = 7;
  // A linear congruential generator seeded with 7, taking the top byte of each state, gives the
  // same 3000 bytes on every run.
  for (int i = 0; i < 3000; ++i) random += static_cast<char>((v = v * 1103515245u + 12345u) >> 24);
  const std::vector<std::uint8_t> bmp = qor::image::writeBmp(greyImage(3));
  const std::string jpeg = photo();
  const struct {
    const char* what;
    std::string image;  // base64, as the query carries it
    const char* code;
    const char* msg;
    const char* score;
  } cases[] = {
      {"3,000 random bytes", qor::image::base64Encode(random), "-1", "读取照片失败", "0"},
      {"digits", "99999999999999999999", "-1", "读取照片失败", "0"},
      {"a JPEG cut after its header", qor::image::base64Encode(jpeg.substr(0, 24)), "-1", "读取照片失败", "0"},
      {"a BMP", qor::image::base64Encode(bmp), "0", "比对成功", "85"},
      {"a JPEG", photoBase64(), "0", "比对成功", "85"},
  };
  for (const auto& tc : cases) {
    // Escaped because this base64 may hold '+', which an unescaped query would not keep. Only the
    // BMP and the JPEG compare successfully.
    expectRecord(call("GET", "/api/FaceMatch?image=" + urlEscape(tc.image)), tc.code, tc.msg, tc.score);
  }
  // Images that cannot be read still reach the child, and none of them restarts it.
  EXPECT_EQ(starts().size(), 1u);
  expectNoWorkFiles();
}

// Like the face program, the stand-in answers a request line without CR LF with a failure, so
// that a service writing a bare LF is seen in its replies.
TEST_F(Face, TheStandInRefusesALineWithoutCrLf) {
  // The photo is written where the service itself puts it, so the path lines name a real file.
  const std::string photoFile = qor::getAppDataPath() + "/photo.jpg";
  stdfs::create_directories(dataDir());
  std::ofstream(photoFile, std::ios::binary) << photo();
  const struct {
    std::string line;
    const char* code;
    const char* msg;
  } cases[] = {
      {photoFile + "\n", "-1", "命令格式错误"},
      {"photo\n", "-1", "命令格式错误"},
      {photoFile + "\r\n", "0", "比对成功"},
      {"photo\r\n", "0", "拍照成功"},
  };
  for (const auto& tc : cases) {
    // The four setting arguments are threshold, detect count, whole image and voice, in the order
    // args() lists them.
    const qor::FaceMatchRet r = qor::execVizorelCommand(tc.line, "70", "3", "true", "true");
    EXPECT_EQ(r.RetCode, tc.code) << tc.line;
    EXPECT_EQ(r.RetMssage, tc.msg) << tc.line;
  }
  EXPECT_EQ(starts().size(), 1u);
}

// A threshold of 0 or 101 falls back to 70, while 1 and 100 are kept. Empty, too long,
// control-character or invalid UTF-8 values also fall back, each for its own setting only; the
// last case still keeps detect_count 4. Valid UTF-8 text passes through.
TEST_F(Face, QuerySettingsOutsideTheirRangeTakeTheDefaults) {
  const struct {
    const char* query;
    std::vector<std::string> args;
  } cases[] = {
      {"&threshold=0", args("70")},
      {"&threshold=101", args("70")},
      {"&threshold=abc", args("70")},
      {"&threshold=50x", args("70")},
      {"&threshold=100", args("100")},
      {"&threshold=1&detect_count=5&whole_image=false&voice=false", args("1", "5", "false", "false")},
      {"&detect_count=&voice=", args("70")},
      // Too long, or a control character: nothing of it reaches the command line.
      {"&detect_count=123456789012345678901234567890123", args("70")},
      {"&voice=true%0Aauto_detect=false", args("70")},
      {"&whole_image=%E4%B8%AD%E6%96%87", args("70", "3", "中文")},
      // Not UTF-8.
      {"&whole_image=%FF%FE%C3%28", args("70")},
      {"&voice=%FF%FE%C3%28", args("70")},
      {"&detect_count=%FF%FE%C3%28", args("70")},
      {"&voice=%C3%28&detect_count=4", args("70", "4")},
      {"&voice=%ED%A0%80", args("70")},  // an encoded surrogate
  };
  for (const auto& tc : cases) {
    expectRecord(match(tc.query), "0", "比对成功", "85");
    EXPECT_EQ(starts().back()["args"].get<std::vector<std::string>>(), tc.args) << tc.query;
  }
}

// The image is taken from its own top-level field only. A nested "image" in JSON, a multipart file
// part and other form fields are passed over, and a newline escaped into the JSON string does not
// spoil the decoded photo.
TEST_F(Face, BodiesOfEachTypeBindLikeTheQuery) {
  const std::string b64 = photoBase64();
  const struct {
    const char* type;
    std::string body;
  } cases[] = {
      {"application/json", R"({"other":{"image":"x"},"image":")" + b64 + R"("})"},
      {"application/json; charset=utf-8", R"({"image":")" + b64.substr(0, 8) + "\\n" + b64.substr(8) + R"("})"},
      {"application/xml", "<?xml version=\"1.0\"?><FaceMatchReq><image>" + b64 + "</image></FaceMatchReq>"},
      {"application/x-www-form-urlencoded", "a=1&image=" + urlEscape(b64)},
      {"multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"image\"\r\n\r\nnot it\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\n" +
           b64 + "\r\n--XyZ--\r\n"},
  };
  for (const auto& tc : cases) {
    expectRecord(call("POST", "/api/FaceMatch?threshold=75", tc.body, tc.type), "0", "比对成功", "85");
    // Each body decodes to the same bytes as the query photo.
    EXPECT_EQ(requests().back()["photoSize"], photo().size()) << tc.type;
  }
  // The threshold 75 from the query is used for all five bodies, so one child serves them all.
  EXPECT_EQ(starts().size(), 1u);
  expectNoWorkFiles();
}

// Missing, non-base64 or truncated images, unsupported types, malformed or very deep JSON and XML,
// an external entity, and multipart without a boundary or closing delimiter all answer -100 before
// any child starts.
TEST_F(Face, BadPhotosAndBodiesAnswerMinus100WithoutAskingTheChild) {
  const std::string b64 = photoBase64();
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  const struct {
    const char* method;
    const char* type;
    std::string body;
    std::string query;
  } cases[] = {
      {"GET", "", "", ""},
      {"GET", "", "", "?image=%21%21%21%21"},  // not base64
      {"GET", "", "", "?image=" + b64.substr(0, b64.size() - 2)},
      {"POST", "text/plain", b64, ""},
      {"POST", "application/json", "", ""},
      {"POST", "application/json", R"({"image":12})", ""},
      {"POST", "application/json", R"(["image"])", ""},
      {"POST", "application/json", R"({"image":")" + b64, ""},
      {"POST", "application/json", R"({"img":"x"})", ""},
      {"POST", "application/json", std::string(100000, '[') + std::string(100000, ']'), ""},
      {"POST", "application/xml", "<r><image>" + b64, ""},
      {"POST", "application/xml", deep, ""},
      {"POST", "application/xml",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><image>&x;</image></r>", ""},
      {"POST", "multipart/form-data",
       "--X\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\n" + b64 + "\r\n--X--", ""},
      {"POST", "multipart/form-data; boundary=X", "--X\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\n" + b64,
       ""},
      {"POST", "application/x-www-form-urlencoded", "image=", ""},
  };
  for (const auto& tc : cases) {
    const Reply j = call(tc.method, "/api/FaceMatch" + tc.query, tc.body, tc.type);
    expectRecord(j, "-100", kPhotoError, "");
    // The "?" default shows a missing CamImg key, which the empty-string check would otherwise
    // miss.
    EXPECT_EQ(j.value("CamImg", "?"), "") << tc.type << " " << tc.body.substr(0, 60);
  }
  EXPECT_TRUE(starts().empty());
  expectNoWorkFiles();
}

TEST_F(Face, TheChildsAnswerLines) {
  const struct {
    Json settings;
    const char* code;
    const char* msg;
    const char* score;
  } cases[] = {
      {{{"mode", "nomatch"}}, "-1", "比对失败相似度低", "30"},  // "," removed
      {{{"mode", "nocolon"}}, "-1", "", "85"},                  // a line without ":" is a key only
      {{{"mode", "match"}, {"score", "8,5:extra:more"}}, "0", "比对成功", "85"},
      {{{"mode", "thirdline"}}, "0", "比对成功", "85"},
      {{{"mode", "thirdline"}, {"score", "9"}}, "0", "比对成功", "9"},  // the extra line above is not this answer
      {{{"mode", "slow"}, {"delayMs", 300}}, "0", "比对成功", "85"},
  };
  // Only the state file changes between cases, not the start arguments, so one child serves them
  // all.
  for (const auto& tc : cases) {
    vizorel(tc.settings);
    expectRecord(match(), tc.code, tc.msg, tc.score);
  }
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Face, NoCameraEndsTheChildAndTheNextRequestStartsANewOne) {
  vizorel({{"mode", "nocamera"}});
  // The no-camera answer ends the child, which the vanished pid shows, and the next request starts
  // a second one.
  const Reply j = match();
  expectRecord(j, "-1", "无摄像头", "0");
  EXPECT_EQ(j.value("CamImg", "?"), "");
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_FALSE(alive(starts()[0]["pid"]));
  vizorel({{"mode", "match"}});
  expectRecord(match(), "0", "比对成功", "85");
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(Face, TakePhotoSendsItsLineAndReturnsThePicture) {
  expectRecord(match("&threshold=60"), "0", "比对成功", "85");
  // whole_image=false sends "photoface" and restarts the child, keeping threshold 60 from the
  // running one.
  Reply j = call("GET", "/api/takePhoto?whole_image=false");
  expectRecord(j, "0", "拍照成功", "0");
  expectCamImg(j);
  EXPECT_EQ(requests().back()["line"], "photoface");
  // The threshold stays that of the running child; the whole-image text restarts it.
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_EQ(starts()[1]["args"].get<std::vector<std::string>>(), args("60", "3", "false"));

  // Without the parameter, whole image is true again, so the child restarts once more and gets
  // "photo".
  expectRecord(call("GET", "/api/takePhoto"), "0", "拍照成功", "0");
  EXPECT_EQ(requests().back()["line"], "photo");
  EXPECT_EQ(starts().size(), 3u);
  expectNoWorkFiles();
  for (const Json& r : requests()) EXPECT_TRUE(r["crlf"]) << r.dump();
}

TEST_F(Face, AHangingChildIsKilledAfterTheLimitAndTheReaderIsServedMeanwhileWaiting) {
  // The limit is cut to 700 ms, and the face request runs on its own thread while the card read is
  // made here.
  qor::setVizorelAnswerLimit(700ms);
  vizorel({{"mode", "hang"}});
  const auto t0 = std::chrono::steady_clock::now();
  auto face = std::async(std::launch::async, [&] { return match(); });
  EXPECT_TRUE(eventually([&] { return !requests().empty(); }, 20s));
  // The card read waits behind the face request's lock, then is served.
  Reply card = call("GET", "/api/ReadMsg");
  const auto cardDone = std::chrono::steady_clock::now() - t0;
  // The retcode must start with "0x90"; rfind at position 0 is a prefix check.
  EXPECT_EQ(card.value("retcode", "").rfind("0x90", 0), 0u) << card.dump();
  expectRecord(face.get(), "-4", "error", "");
  // The card read finished no earlier than the limit, so it waited for the face request.
  EXPECT_GE(cardDone, 700ms);
  EXPECT_LT(cardDone, 30s);
  EXPECT_FALSE(alive(starts()[0]["pid"]));
  // waitpid on a child already reaped fails with -1.
  EXPECT_EQ(::waitpid(starts()[0]["pid"].get<pid_t>(), nullptr, WNOHANG), -1);  // reaped
  EXPECT_THAT(logLines(), ::testing::Contains("face program: no answer in time"));
  expectNoWorkFiles();

  qor::setVizorelAnswerLimit(qor::kVizorelAnswerLimit);  // a fresh child may start slowly
  vizorel({{"mode", "match"}});
  expectRecord(match(), "0", "比对成功", "85");
}

TEST_F(Face, AProgramThatCannotStartAnswersMinus2AndTheNextRequestTriesAgain) {
  stdfs::remove(work_ / "Vizorel");
  // With nothing at ./Vizorel the reply is -2. The log holds a label, the bracketed command line,
  // for example "[./Vizorel/Vizorel path=... threshold=70 ...]", and the error text.
  expectRecord(match(), "-2", "start face.exe error", "");
  const std::vector<std::string> a = args("70");
  std::string list = "[./Vizorel/Vizorel";
  for (const auto& s : a) list += " " + s;
  list += "]";
  EXPECT_THAT(logLines(), ::testing::ElementsAre("cmd.Args=", list, "No such file or directory"));
  expectNoWorkFiles();

  // Not a program.
  stdfs::create_directories(work_ / "Vizorel");
  // A text file in the program's place fails to start as well.
  std::ofstream(work_ / "Vizorel" / "Vizorel") << "text\n";
  expectRecord(match(), "-2", "start face.exe error", "");

  stdfs::remove_all(work_ / "Vizorel");
  stdfs::create_directory_symlink(QOR_VIZOREL_DIR, work_ / "Vizorel");
  expectRecord(match(), "0", "比对成功", "85");
  // Only the last request started a child; the failed attempts logged no start.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Face, AChildThatEndsIsReapedAndReplacedOnTheNextRequest) {
  // Ends at once: no answer.
  vizorel({{"mode", "exit"}});
  // A child that exits at once gives -4 and is already reaped when the reply comes.
  expectRecord(match(), "-4", "error", "");
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(::waitpid(starts()[0]["pid"].get<pid_t>(), nullptr, WNOHANG), -1);

  vizorel({{"mode", "match"}});
  expectRecord(match(), "0", "比对成功", "85");
  ASSERT_EQ(starts().size(), 2u);

  // Ends between two requests.
  const pid_t second = starts()[1]["pid"];
  ::kill(second, SIGKILL);
  // Waits until the service no longer reports a running face program after the external kill.
  EXPECT_TRUE(eventually([] { return !qor::findFaceexe(); }, 2s));
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), -1);
  expectRecord(match(), "0", "比对成功", "85");
  EXPECT_EQ(starts().size(), 3u);

  // The exit step.
  const pid_t third = starts()[2]["pid"];
  // The exit step kills the running child and reaps it.
  qor::closeVizorel();
  EXPECT_FALSE(alive(third));
  EXPECT_EQ(::waitpid(third, nullptr, WNOHANG), -1);
}

// Over HTTP: the query as a browser sends it, and a body far over the frame's limit.
TEST_F(Face, OverHttp) {
  ServiceHttp http;
  // Sent with an empty callback parameter, as a browser page adds it.
  const Json j = http.record("/api/FaceMatch?image=" + photoBase64() + "&callback=");
  EXPECT_EQ(j.value("retcode", ""), "0") << j.dump();

  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), http.port()});
  // Declares 104857600 bytes (100 MiB) but sends only 4 KiB after the head, so a 413 must come
  // from the header alone.
  const std::string head =
      "POST /api/FaceMatch HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 104857600\r\n\r\n";
  // The frame refuses it from the declared length alone.
  asio::write(s, asio::buffer(head + std::string(4096, 'A')));
  boost::system::error_code ec;
  std::string reply;
  char buf[4096];
  // Reads until an error or the close, keeping the bytes of the final read as well.
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
  // Only the first request reached the child.
  EXPECT_EQ(requests().size(), 1u);
}

// QorCard as a program with its real configuration, on a free port, in the test's working folder;
// the caller ends it.
std::unique_ptr<QorCardProcess> Face::startService(std::uint16_t port) {
  stdfs::create_directories(dataDir());
  // The API listens on the given port, HTTPS on another free port, and socket.io on port 0.
  std::ofstream(dataDir() / "config.ini")
      << "[Ports]\nwebapiPort: " << port << "\nsocketioPort: 0\n[Https]\nwebapiPort: " << qor::testing::freePort()
      << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";
  // Overwriting lets a test start the service more than once in the same working folder.
  stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", work_ / "main.ico",
                   stdfs::copy_options::overwrite_existing);
  return std::make_unique<QorCardProcess>(
      QorCardProcess::Options{.appData = appData_.string(), .workDir = work_.string()});
}

// A photo of about 1.5 MB of base64 in the query, as a JSONP page can only send it, is compared
// over HTTP/1.1; a URL past the request-line limit answers 431.
TEST_F(Face, ALargePhotoInTheQueryOfTheRunningService) {
  qor::image::Image img;
  img.channels = 3;
  std::uint32_t noise = 12345;
  std::string b64;
  // The image side grows by 64 from 512 until the base64 reaches 1.5 million characters. Random
  // pixels at quality 100 keep the JPEG large.
  for (int side = 512; b64.size() < 1500000; side += 64) {
    img.width = img.height = side;
    img.pixels.resize(static_cast<std::size_t>(side) * side * 3);
    // A linear congruential generator, so the image is the same on every run.
    for (auto& p : img.pixels) p = static_cast<std::uint8_t>((noise = noise * 1664525u + 1013904223u) >> 24);
    b64 = qor::image::base64Encode(qor::image::encodeJpeg(img, 100));
  }
  // Leaves 64 bytes for the method, path and version, so the whole request line stays under the
  // limit.
  ASSERT_LT(b64.size(), qor::http::kRequestLineLimit - 64);

  const std::uint16_t port = qor::testing::freePort();
  const auto service = startService(port);
  ASSERT_TRUE(service->started());
  // Polls until the service answers at all, since a status of 0 means no connection.
  ASSERT_TRUE(eventually([&] { return qor::testing::get(port, "/api/Version").status != 0; }, 20s));
  const qor::testing::Reply r = qor::testing::get(port, "/api/FaceMatch?image=" + b64);
  EXPECT_EQ(r.status, 200);
  const Json j = Json::parse(r.body, nullptr, false);
  EXPECT_EQ(j.value("retcode", ""), "0") << r.body.substr(0, 300);
  EXPECT_EQ(requests().size(), 1u);

  qor::testing::RawConnection over(port);
  // The query alone is kRequestLineLimit characters long, so the line is over the limit. The
  // server must answer 431 and close the connection.
  EXPECT_TRUE(over.send("GET /api/FaceMatch?image=" + std::string(qor::http::kRequestLineLimit, 'A') +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(over.closedWithin(10s));
  EXPECT_EQ(over.received().substr(0, 12), "HTTP/1.1 431");
  EXPECT_EQ(requests().size(), 1u);

  service->terminate();
  EXPECT_GE(service->waitExit(10s), 0);  // it exited (any status), not killed
}

// The service's exit step kills and reaps the face program: QorCard as a program, ended by
// SIGTERM after one comparison.
TEST_F(Face, TheServiceKillsTheChildWhenItEnds) {
  const std::uint16_t port = qor::testing::freePort();
  const auto service = startService(port);
  ASSERT_TRUE(service->started());
  Json j;
  // Early requests may come before the service listens, so this retries until a 200 with a JSON
  // body.
  eventually(
      [&] {
        const auto r = qor::testing::get(port, "/api/FaceMatch?image=" + photoBase64());
        if (r.status == 200) j = Json::parse(r.body, nullptr, false);
        return !j.is_null();
      },
      20s);
  EXPECT_EQ(j.value("retcode", ""), "0") << j.dump();
  ASSERT_EQ(starts().size(), 1u);
  const pid_t child = starts()[0]["pid"];
  EXPECT_TRUE(alive(child));

  service->terminate();
  // After SIGTERM the service exits with status 0.
  EXPECT_EQ(service->waitExit(10s), 0);
  std::this_thread::sleep_for(200ms);  // a child left running would log its end by now
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(events("end").empty());  // killed, not ended by its closed input
}

}  // namespace
