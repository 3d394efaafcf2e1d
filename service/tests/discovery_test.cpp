// Reader discovery, the USB arrival publisher and the observer, against the stand-in reader.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/gui/gui.h"
#include "platform/usb/usb.h"
#include "service/QorCard.h"
#include "service/ReaderDll.h"
#include "service/tests/SimFixture.h"
#include "service/winusb.h"
#include "cmake/tests/Eventually.h"

namespace {

using namespace qortest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Clock = std::chrono::steady_clock;
using qor::testsupport::eventually;

// Records the calls it gets, in order, with the subscriber's own tag.
struct Recorder : qor::UsbDeviceNotifier {
  // The vector is shared and not owned. It must outlive every recorder that writes to it, which is
  // why Arrivals keeps both the recorder and its vector static.
  explicit Recorder(std::string tag, std::vector<std::string>* out) : tag(std::move(tag)), out(out) {}
  // The device argument is ignored, so tests check which method was called and in what order,
  // never the handle.
  void Add(std::intptr_t) override { push("Add"); }
  void Remove(std::intptr_t) override { push("Remove"); }
  // Each entry reads tag, colon, method. For example, tag "a" with Add gives "a:Add".
  void push(const char* what) {
    std::lock_guard lock(m);
    out->push_back(tag + ":" + what);
  }
  // Counts the whole shared vector, including other recorders' entries. Arrivals::fire only
  // compares it with an earlier count, so that is enough to see a new report arrive.
  std::size_t count() {
    std::lock_guard lock(m);
    return out->size();
  }
  std::string tag;
  std::vector<std::string>* out;
  std::mutex m;
};

// Method 0 calls Add and method 1 calls Remove, on each subscriber in the order they were
// subscribed. Methods 2 and -1 call nothing, so four notifications leave exactly four entries.
TEST(Publisher, NotifiesEverySubscriberInOrderByMethod) {
  std::vector<std::string> calls;
  Recorder a("a", &calls), b("b", &calls);
  qor::publisher p;
  p.subscribers = {&a, &b};
  p.notify(0, 0);
  p.notify(1, 0);
  p.notify(2, 0);
  p.notify(-1, 0);
  EXPECT_THAT(calls, ElementsAre("a:Add", "b:Add", "a:Remove", "b:Remove"));
}

// Balloons go to a sink instead of the tray, stored as title, newline, text. This lets them be
// compared with strings such as kFailed.
class Discovery : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Cleared so that a flag left set by an earlier test does not carry into this one.
    qor::findingReader = false;
    // The sink may be called from discovery threads and the watcher thread, hence the mutex around
    // balloons_.
    qor::setBalloonSink([this](std::string_view title, std::string_view text) {
      std::lock_guard lock(balloonMutex_);
      balloons_.push_back(std::string(title) + "\n" + std::string(text));
    });
  }
  void TearDown() override {
    // The watcher is stopped before the sink is cleared, the reverse of the order in which they
    // are set up.
    qor::stopUsbWatch();
    qor::setBalloonSink({});
    SimTest::TearDown();
  }

  // Replaces the state in one step, as a reader being plugged in while discovery reads it.
  void plug(const Json& state) {
    // The state is written to a temporary file and renamed over state.json. A concurrent read then
    // sees either the whole old state or the whole new one.
    const auto tmp = simDir() / "state.json.tmp";
    std::ofstream(tmp) << state.dump(2);
    stdfs::rename(tmp, simDir() / "state.json");
  }
  // The baud defaults to 115200. For example, readerAt(3) gives
  // {"reader":{"port":3,"baud":115200}}.
  static Json readerAt(int port, int baud = 115200) { return {{"reader", {{"port", port}, {"baud", baud}}}}; }

  std::vector<std::string> balloons() {
    std::lock_guard lock(balloonMutex_);
    return balloons_;
  }
  int findCalls() const {
    int n = 0;
    // Only Qor_FindReader entries of the call log count; the comparison adds 0 or 1.
    for (const auto& name : callNames()) n += name == "Qor_FindReader";
    return n;
  }
  std::mutex balloonMutex_;
  std::vector<std::string> balloons_;
};

// portBefore and baudBefore are stored before findReader runs. Each case then shows which of the
// two the search overwrites and which it leaves alone.
struct FindCase {
  const char* name;
  Json state;
  int portBefore, baudBefore;
  int port, baud;
  std::vector<std::string> calls;  // the stand-ins' call log
  std::vector<std::string> balloons;
  // Lower bound on the whole call. For example, three failed tries with a pause after each take at
  // least 2000 ms.
  std::chrono::milliseconds atLeast;
};

// Makes gtest print the case name instead of a byte dump of the parameter.
void PrintTo(const FindCase& k, std::ostream* os) { *os << k.name; }

class FindReaderCases : public Discovery, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindReaderCases, SetsThePortAndBaud) {
  const FindCase& k = GetParam();
  setState(k.state);
  qor::m_iPort = k.portBefore;
  qor::m_CurrBaud = k.baudBefore;
  // The timing covers the whole call, pauses included.
  const auto start = Clock::now();
  qor::findReader();
  const auto took = Clock::now() - start;
  EXPECT_EQ(qor::m_iPort.load(), k.port);
  EXPECT_EQ(qor::m_CurrBaud.load(), k.baud);
  // The whole call log is compared, so an extra try or an extra baud query fails the case.
  EXPECT_EQ(callLines(), k.calls);
  EXPECT_EQ(balloons(), k.balloons);
  EXPECT_FALSE(qor::findingReader);
  EXPECT_GE(took, k.atLeast) << "each try is followed by its pause";
}

// Adds a list of scripted answers under state["results"]. For example, {0, nullptr} for
// Qor_FindReader answers 0 on the first call; per FoundOnTheSecondTry, the second call then
// reports the configured port 9999.
Json scripted(Json state, const char* name, Json results) {
  state["results"][name] = std::move(results);
  return state;
}

const std::vector<std::string> kFailed = {"提示\n读卡器连接失败"};

// Ports 9999 and 1001 keep the earlier baud and make no baud query. Ports 3 and 5 are asked for
// their baud: the first case ends with the state's 9600, while a query answering 1 sets the baud
// to 0. A negative answer is stored as the port, yet still costs three tries and shows the failure
// balloon.
INSTANTIATE_TEST_SUITE_P(
    Tries, FindReaderCases,
    ::testing::Values(FindCase{"SerialReaderWithItsBaud",
                               Json{{"reader", {{"port", 3}, {"baud", 9600}}}},
                               1001,
                               0,
                               3,
                               9600,
                               {"Qor_FindReader() = 3", "SDT_GetCOMBaud(3) = 144"},
                               {},
                               1000ms},
                      FindCase{"MakerReaderKeepsTheBaud",
                               Json{{"reader", {{"port", 9999}}}},
                               0,
                               4711,
                               9999,
                               4711,
                               {"Qor_FindReader() = 9999"},
                               {},
                               1000ms},
                      FindCase{"SdtUsbReaderKeepsTheBaud",
                               Json{{"reader", {{"port", 1001}}}},
                               0,
                               4711,
                               1001,
                               4711,
                               {"Qor_FindReader() = 1001"},
                               {},
                               1000ms},
                      FindCase{"BaudUnavailableGivesZero",
                               scripted(Json{{"reader", {{"port", 5}, {"baud", 9600}}}}, "SDT_GetCOMBaud", 1),
                               0,
                               4711,
                               5,
                               0,
                               {"Qor_FindReader() = 5", "SDT_GetCOMBaud(5) = 1"},
                               {},
                               1000ms},
                      FindCase{"FoundOnTheSecondTry",
                               scripted(Json{{"reader", {{"port", 9999}}}}, "Qor_FindReader", {0, nullptr}),
                               0,
                               0,
                               9999,
                               0,
                               {"Qor_FindReader() = 0", "Qor_FindReader() = 9999"},
                               {},
                               1500ms},
                      FindCase{"GivesUpAfterThreeTries",
                               Json::object(),
                               1001,
                               4711,
                               0,
                               4711,
                               {"Qor_FindReader() = 0", "Qor_FindReader() = 0", "Qor_FindReader() = 0"},
                               kFailed,
                               2000ms},
                      FindCase{"NegativeAnswerIsNoReader",
                               scripted(Json::object(), "Qor_FindReader", -3),
                               1001,
                               0,
                               -3,
                               0,
                               {"Qor_FindReader() = -3", "Qor_FindReader() = -3", "Qor_FindReader() = -3"},
                               kFailed,
                               2000ms}),
    [](const auto& info) { return std::string(info.param.name); });

// One log line for each failed try, three in all.
TEST_F(Discovery, EachTryLogsItsLine) {
  setState(Json::object());
  qor::findReader();
  EXPECT_THAT(logLines(), ElementsAre("读卡器连接失败，请连接读卡器!", "读卡器连接失败，请连接读卡器!",
                                      "读卡器连接失败，请连接读卡器!"));
}

// With the function pointer null, nothing reaches the call log or the log file, yet the port is 0
// and the failure balloon still shows. The pointer is restored before any check, so a failed check
// cannot leave it null for later tests.
TEST_F(Discovery, UnboundReaderSearchFindsNothingAndLogsNothing) {
  setState(readerAt(9999));
  const auto saved = qor::_qor_findReader;
  qor::_qor_findReader = nullptr;
  qor::findReader();
  qor::_qor_findReader = saved;
  EXPECT_EQ(qor::m_iPort.load(), 0);
  EXPECT_THAT(callLines(), IsEmpty());
  EXPECT_THAT(logLines(), IsEmpty());
  EXPECT_EQ(balloons(), kFailed);
}

// Clearing the flag during a search stops further tries. The try already running ends normally,
// and the failure balloon is still shown.
TEST_F(Discovery, ClearingTheFlagEndsItAfterTheCurrentTry) {
  setState(Json::object());
  std::thread t(qor::findReader);
  ASSERT_TRUE(eventually([&] { return findCalls() == 1; }));
  qor::findingReader = false;  // what the tray's stop action does
  t.join();
  EXPECT_EQ(findCalls(), 1);
  EXPECT_EQ(qor::m_iPort.load(), 0);
  EXPECT_EQ(balloons(), kFailed);
}

// Calls made while the first discovery pauses after its find neither search again nor reset the
// port. The sleep after the joins outlasts a pause, so a late reset would still show.
TEST_F(Discovery, ASecondDiscoveryWhileOneSearchesCannotUndoItsFind) {
  setState(readerAt(9999));
  std::thread first(qor::findReader);
  // The first has found the reader and is in its pause.
  ASSERT_TRUE(eventually([&] { return qor::m_iPort.load() == 9999; }));
  std::thread second(qor::findReader);
  std::thread third(qor::findReader);
  second.join();
  third.join();
  first.join();
  std::this_thread::sleep_for(600ms);  // longer than a discovery's first pause
  EXPECT_EQ(qor::m_iPort.load(), 9999);
  EXPECT_EQ(findCalls(), 1);
  EXPECT_THAT(balloons(), IsEmpty());
}

// The reader plugged in after the stop is found by the restarted discovery: two searches in all.
// The only balloon is the stopped one's failure.
TEST_F(Discovery, ARestartAfterAStopWaitsForTheStoppedOneAndSearchesAfresh) {
  setState(Json::object());
  std::thread stopped(qor::findReader);
  ASSERT_TRUE(eventually([&] { return findCalls() == 1; }));
  qor::findingReader = false;
  std::thread restarted(qor::findReader);
  plug(readerAt(1001));
  stopped.join();
  restarted.join();
  EXPECT_EQ(qor::m_iPort.load(), 1001);
  EXPECT_EQ(findCalls(), 2);
  EXPECT_EQ(balloons(), kFailed) << "the stopped one found nothing";
}

// ---- Arrivals through the watcher --------------------------------------------------------------

class Arrivals : public Discovery {
 protected:
  void SetUp() override {
    Discovery::SetUp();
    // pub lives for the whole program: subscribe once.
    static std::vector<std::string> calls;
    // Static, like the observer, because the publisher lives for the whole program and keeps these
    // pointers.
    static Recorder after("after", &calls);
    static bool subscribed = false;
    if (!subscribed) {
      qor::AddSubscriber(&qor::uo);
      qor::AddSubscriber(&after);  // sees each report once the observer is done with it
      subscribed = true;
    }
    recorder_ = &after;
    // Started for each test; Discovery::TearDown stops it.
    qor::startUsbWatch();
  }
  // Fires a report and waits until every subscriber has handled it.
  void fire(int method) {
    // "after" was subscribed after the observer, so its count rising means the observer has
    // finished this report. The 10 s allows for a full three-try discovery.
    const std::size_t before = recorder_->count();
    ASSERT_TRUE(qor::postUsbEvent(method));
    ASSERT_TRUE(eventually([&] { return recorder_->count() > before; }, 10s));
  }
  Recorder* recorder_ = nullptr;
};

// An arrival with no known port starts one discovery, which finds the reader on its first try and
// shows the success balloon.
TEST_F(Arrivals, PluggingTheReaderInFindsIt) {
  setState(Json::object());
  qor::m_iPort = 0;
  plug(readerAt(9999));
  fire(qor::usb::kArrival);
  EXPECT_EQ(qor::m_iPort.load(), 9999);
  EXPECT_EQ(findCalls(), 1);
  EXPECT_THAT(balloons(), ElementsAre("提示\n连接读卡器成功"));
}

// An arrival is ignored both while a port is known (non-zero) and while findingReader is set.
TEST_F(Arrivals, NothingHappensWhileAReaderIsKnownOrSought) {
  setState(readerAt(3));
  qor::m_iPort = 1001;
  fire(qor::usb::kArrival);  // another device
  qor::m_iPort = 0;
  qor::findingReader = true;
  fire(qor::usb::kArrival);  // a discovery is already searching
  qor::findingReader = false;
  EXPECT_EQ(findCalls(), 0);
  EXPECT_THAT(balloons(), IsEmpty());
}

// A removal report leaves the port as it was and starts no search.
TEST_F(Arrivals, UnpluggingKeepsThePort) {
  setState(Json::object());
  qor::m_iPort = 9999;
  fire(qor::usb::kRemoval);
  EXPECT_EQ(qor::m_iPort.load(), 9999);
  EXPECT_EQ(findCalls(), 0);
}

// A discovery started by an arrival that finds nothing makes three tries and shows the failure
// balloon only, never the success one.
TEST_F(Arrivals, AnArrivalThatFindsNothingShowsOnlyTheFailure) {
  setState(Json::object());
  qor::m_iPort = 0;
  fire(qor::usb::kArrival);
  EXPECT_EQ(qor::m_iPort.load(), 0);
  EXPECT_EQ(findCalls(), 3);
  EXPECT_EQ(balloons(), kFailed);
}

// ---- Balloons without a tray icon --------------------------------------------------------------

TEST(Balloon, AskedForBeforeTheTrayExistsIsDroppedNotACrash) {
  // The program's own tray sink is used. No tray icon exists, and neither request, before or
  // during the loop, may create one or crash.
  qor::setBalloonSink(qor::trayBalloon);           // as the program subscribes the tray
  qor::showTrayBalloon("提示", "读卡器连接失败");  // queued: no message loop yet
  auto& app = qor::gui::Application::instance();
  std::thread gui([&] { app.run(); });
  qor::showTrayBalloon("提示", "连接读卡器成功");
  // Quit is posted rather than called, so it runs inside the loop on the gui thread after the
  // second request.
  app.post([&] { app.quit(0); });
  gui.join();
  qor::setBalloonSink({});
  EXPECT_EQ(qor::trayIcon(), nullptr);
}

// endDiscovery leaves discovery closed for the rest of the process, so the checks run in a
// death-test child whose exit code carries the result. The threadsafe style re-runs the test
// binary, so the child does not inherit the parent's threads. The checks are that endDiscovery
// waits for the running search and clears the flag, and that a later findReader makes no call even
// with a reader present.
TEST_F(Discovery, EndDiscoveryWaitsAndRefusesNewOnes) {
  // Discovery stays closed afterwards: run it in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setState(Json::object());
  EXPECT_EXIT(
      {
        std::thread running(qor::findReader);
        bool ok = eventually([&] { return findCalls() == 1; });
        qor::endDiscovery();
        ok = ok && !qor::findingReader && findCalls() == 1;
        running.join();
        plug(readerAt(9999));
        qor::findReader();
        ok = ok && findCalls() == 1 && qor::m_iPort.load() == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
