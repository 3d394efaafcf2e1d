/*
 * Backs the SimTest fixture in two steps. A once-per-program step loads the three reader libraries
 * and keeps their return codes and the log lines they wrote. A per-test step makes a fresh
 * temporary folder and points QORSIM_DIR and APPDATA into it. It then resets the reader globals
 * and writes an empty state.json. Tests drive the libraries through setState and read back
 * calls.log, the captured log (g_log, guarded by g_logMutex) and the data folder. Free helpers
 * read a JPEG comment, run a request held behind readerMutex, and align a wait to the clock.
 */
#include "service/tests/SimFixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "service/Log.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/WaitClock.h"
#include "cmake/tests/ReadFile.h"

namespace qortest {
namespace {

// Filled once by the first SetUpTestSuite; every suite then reads the same results through
// loads().
LoadResults g_loads;
// gtest calls SetUpTestSuite once per suite; this flag lets only the first call load the
// libraries.
bool g_loaded = false;
std::mutex g_logMutex;
std::vector<std::string> g_log;

void captureLog() {
  qor::log::setSink([](const std::string& line) {
    std::lock_guard lock(g_logMutex);
    // "yyyy/mm/dd hh:mm:ss " prefix, then the message.
    std::string m = line.size() > 20 ? line.substr(20) : line;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    g_log.push_back(m);
  });
}

}  // namespace

void SimTest::SetUpTestSuite() {
  if (g_loaded) return;
  g_loaded = true;
  captureLog();
  {
    std::lock_guard lock(g_logMutex);
    g_log.clear();
  }
  g_loads.sdt = qor::LoadSdtApi();
  g_loads.qor = qor::LoadQorDll();
  g_loads.wlt = qor::LoadWltRS();
  // Because the log was cleared just before, lines holds exactly what the three loads logged.
  std::lock_guard lock(g_logMutex);
  g_loads.lines = g_log;
}

void SimTest::TearDownTestSuite() {}

const LoadResults& SimTest::loads() { return g_loads; }

void SimTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Parameterised tests have '/' in their names. For example, "Inst/Suite" and "Case/0" become
  // qor_card_Inst_Suite_Case_0, a single folder instead of a nested path.
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  root_ = temp_.emplace("qor_card_" + name).path();
  sim_ = root_ / "sim";
  appData_ = root_ / "appdata";
  stdfs::create_directories(sim_);
  stdfs::create_directories(appData_);
  ::setenv("QORSIM_DIR", sim_.c_str(), 1);
  ::setenv("APPDATA", appData_.c_str(), 1);
  // The sink is set again for each test because TearDown clears it.
  captureLog();
  clearLog();
  // 1001 is also onReader's default port.
  qor::m_iPort = 1001;
  qor::m_CurrBaud = 0;
  qor::clear(&qor::RCardMsg);
  // Each test starts with an empty state and no calls.log.
  setState(Json::object());
}

void SimTest::TearDown() {
  qor::log::setSink({});
  ::unsetenv("QORSIM_DIR");
  temp_.reset();
}

void SimTest::setState(const Json& state) {
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before clearCalls runs.
  std::ofstream(sim_ / "state.json") << state.dump(2);
  clearCalls();
}

void SimTest::clearCalls() {
  std::error_code ec;
  // With the error_code overload, a missing file is not an error.
  stdfs::remove(sim_ / "calls.log", ec);
}

std::vector<std::string> SimTest::callLines() const { return qor::testsupport::callLines(sim_); }

std::vector<std::string> SimTest::callNames() const {
  std::vector<std::string> out;
  // A line without '(' is kept whole.
  for (const auto& l : callLines()) out.push_back(l.substr(0, l.find('(')));
  return out;
}

std::vector<std::string> SimTest::logLines() const {
  std::lock_guard lock(g_logMutex);
  return g_log;
}

void SimTest::clearLog() {
  std::lock_guard lock(g_logMutex);
  g_log.clear();
}

std::vector<std::string> SimTest::dataFiles() const {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing data folder gives an empty list instead of an exception. Sorting makes the result
  // independent of directory order.
  for (const auto& e : stdfs::directory_iterator(dataDir(), ec)) out.push_back(qor::fs::toUtf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// Card records for setState: a kind, the card's text fields, and the photo's width, height and
// channel count.
Json SimTest::resident() {
  return {{"kind", "resident"},
          {"fields",
           {{"name", "张三"},
            {"sex", "1"},
            {"nation", "01"},
            {"born", "19900101"},
            {"address", "北京市东城区示例胡同1号"},
            {"cardno", "110101199001011234"},
            {"police", "北京市公安局东城分局"},
            {"userlifeb", "20150101"},
            {"userlifee", "20350101"}}},
          {"photo", {{"width", 102}, {"height", 126}, {"channels", 3}, {"cell", 7}}}};
}

Json SimTest::hmt() {
  return {{"kind", "J"},
          {"fields",
           {{"name", "李四"},
            {"sex", "2"},
            {"born", "19851231"},
            {"address", "香港特别行政区"},
            {"cardno", "810000198512310027"},
            {"police", "公安部出入境管理局"},
            {"userlifeb", "20200101"},
            {"userlifee", "20250101"},
            {"passid", "H12345678"},
            {"issuestimes", "01"}}},
          {"photo", {{"width", 102}, {"height", 126}, {"channels", 3}, {"cell", 7}}}};
}

// Unlike the other two records, its photo has a single channel.
Json SimTest::foreigner() {
  return {{"kind", "I"},
          {"fields",
           {{"engname", "SMITH, JOHN PAUL"},
            {"name", "约翰"},
            {"sex", "1"},
            {"nation", "USA"},
            {"born", "19700203"},
            {"cardno", "USA110070020300"},
            {"police", "1100"},
            {"userlifeb", "20180101"},
            {"userlifee", "20280101"},
            {"certvol", "01"}}},
          {"photo", {{"width", 90}, {"height", 110}, {"channels", 1}, {"cell", 4}}}};
}

// Example: onReader(resident()) gives {"reader":{"port":1001},"card":{...}}, matching the port
// that SetUp sets.
Json SimTest::onReader(Json card, int port) { return {{"reader", {{"port", port}}}, {"card", std::move(card)}}; }

std::string jpegComment(const std::vector<std::uint8_t>& j) {
  // Walks the segments after the two-byte start marker. Each segment is 0xFF and a type byte, then
  // a big-endian length that counts itself. Example: FF D8 FF FE 00 07 h e l l o gives "hello"
  // (bytes 6 to 10). A byte other than 0xFF where a marker belongs, or no comment segment, gives
  // "".
  for (std::size_t i = 2; i + 4 <= j.size() && j[i] == 0xFF;) {
    const std::size_t len = (j[i + 2] << 8) | j[i + 3];
    if (j[i + 1] == 0xFE && i + 2 + len <= j.size()) return std::string(j.begin() + i + 4, j.begin() + i + 2 + len);
    i += 2 + len;
  }
  return {};
}

std::string getBehindTheLock(const std::string& target, std::chrono::milliseconds hold) {
  const auto router = qor::getWebApiEcho();
  // The lock is taken before the thread starts, so the request can never get it first.
  std::unique_lock lock(qor::readerMutex);
  std::atomic<bool> setOff = false;
  std::string body;
  std::thread request([&] {
    qor::http::Context c("GET", target, "", {});
    setOff = true;
    router->dispatch(c);
    body = c.responseBody();
  });
  while (!setOff) std::this_thread::yield();
  // hold is counted from the moment the request thread has run, as the spin above waits for
  // setOff.
  std::this_thread::sleep_for(hold);
  lock.unlock();
  // body is read only after join, so the thread's write to it has finished.
  request.join();
  return body;
}

void sleepUntilHalfPastASecond() {
  using namespace std::chrono_literals;
  const auto now = qor::WaitClock::Clock::now();
  // Example: at 12.7 s the target 12.5 s has passed, so it moves to 13.5 s. At 12.2 s the sleep
  // ends at 12.5 s.
  auto at = std::chrono::floor<std::chrono::seconds>(now) + 500ms;
  if (at < now) at += 1s;
  std::this_thread::sleep_until(at);
}

}  // namespace qortest
