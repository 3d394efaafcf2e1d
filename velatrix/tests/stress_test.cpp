// Captures, descriptions and LED commands on several threads while another initialises and
// closes and a second scanner is plugged in and out: every call must end with one of its
// results, and afterwards nothing may be left running or open.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "SimFixture.h"
#include "velatrix/Discovery.h"

namespace {

using namespace velatrix_test;

class Stress : public SimTest {};

TEST_F(Stress, CapturesAgainstInitCloseAndPlugging) {
  bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> captured{0};
  std::atomic<int> unexpected{0};
  auto expect = [&](int r, std::initializer_list<int> allowed) {
    if (std::find(allowed.begin(), allowed.end(), r) == allowed.end()) ++unexpected;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char> buf(93238);
      while (!stop) {
        const int ch = t;
        expect(LIVESCAN_BeginCapture(ch), {1, -4, -5, -6});
        const int r = t == 0 ? LIVESCAN_GetFPRawData(ch, buf.data()) : LIVESCAN_GetFPBmpData(ch, buf.data());
        expect(r, {1, -4, -5, -6, -9});
        if (r == 1) ++captured;
        expect(LIVESCAN_EndCapture(ch), {1, -4, -5, -6});
        int v = 0;
        expect(LIVESCAN_SetBright(ch, 130), {1, -4, -5});
        expect(LIVESCAN_GetContrast(ch, &v), {1, -4, -5});
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<char> d(1024);
    while (!stop) {
      expect(LIVESCAN_GetDesc(d.data()), {1, -4});
      expect(LIVESCAN_ControlLed(0, 0, 1, 5), {1, -4});
      expect(LIVESCAN_GetChannelCount(), {1, 2, -4, -5});
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      expect(LIVESCAN_Init(), {1, -4});
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (std::rand() % 3 == 0) expect(LIVESCAN_Close(), {1, -5});
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      const int id = bus.plug(scannerSpec());
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      bus.unplug(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(captured, 0);
  LIVESCAN_Close();
  EXPECT_EQ(qor::velatrix::RunningMonitors(), 0);
  EXPECT_EQ(bus.openHandles(), 0);
}

}  // namespace
