// Captures, descriptions and LED commands on several threads while another initialises and
// closes and a second scanner is plugged in and out: every call must end with one of its
// results, and afterwards nothing may be left running or open.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SimFixture.h"
#include "velatrix/Discovery.h"

namespace {

using namespace velatrix_test;

class Stress : public SimTest {};

TEST_F(Stress, CapturesAgainstInitCloseAndPlugging) {
  // The first scanner stays plugged in throughout: channel 0 is always it while initialised.
  const int first = bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> captured{0};
  std::atomic<int> unexpected{0};
  auto expect = [&](int r, std::initializer_list<int> allowed) {
    if (std::find(allowed.begin(), allowed.end(), r) == allowed.end()) ++unexpected;
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::vector<unsigned char> buf(92160);
    while (!stop) {
      expect(LIVESCAN_BeginCapture(0), {1, -5});
      const int r = LIVESCAN_GetFPRawData(0, buf.data());
      expect(r, {1, -5, -9});
      if (r == 1) ++captured;
      expect(LIVESCAN_EndCapture(0), {1, -5});
      expect(LIVESCAN_SetBright(0, 130), {1, -5});
    }
  });
  threads.emplace_back([&] {
    // Channel 1 comes and goes with the second scanner.
    std::vector<unsigned char> buf(93238);
    while (!stop) {
      expect(LIVESCAN_BeginCapture(1), {1, -5, -6});
      expect(LIVESCAN_GetFPBmpData(1, buf.data()), {1, -4, -5, -6, -9});
      expect(LIVESCAN_EndCapture(1), {1, -5, -6});
      int v = 0;
      expect(LIVESCAN_GetContrast(1, &v), {1, -4, -5});
    }
  });
  threads.emplace_back([&] {
    std::vector<char> d(1024);
    while (!stop) {
      expect(LIVESCAN_GetDesc(d.data()), {1});
      expect(LIVESCAN_ControlLed(0, 0, 1, 5), {1, -4});
      expect(LIVESCAN_GetChannelCount(), {1, 2, -5});
    }
  });
  threads.emplace_back([&] {
    unsigned seed = 7;
    while (!stop) {
      expect(LIVESCAN_Init(), {1});
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 == 0) expect(LIVESCAN_Close(), {1, -5});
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
  // No command ever fell between a capture command and its image.
  EXPECT_EQ(bus.log(first).interruptedImages, 0);
  EXPECT_EQ(bus.log(first).badPackets, 0);
  LIVESCAN_Close();
  EXPECT_EQ(qor::velatrix::RunningMonitors(), 0);
  EXPECT_EQ(bus.openHandles(), 0);
}

}  // namespace
