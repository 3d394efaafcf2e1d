// The fingerprint operations over the binding, the worker thread they run on, and the exit step.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "service/Log.h"
#include "service/Orminth_Dll.h"
#include "service/ReaderDll.h"

namespace qor {

bool fpOpen = false;
std::uint8_t FpCode = 0;

namespace {

// Every FP_ and LIVESCAN_ call of the service runs on this one thread: Orminth keeps an engine
// per calling thread, so FP_Begin, the extractions and matches, and FP_End all meet one engine.
class FpWorker {
 public:
  bool run(const std::function<void()>& task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!post([&task, done] {
          task();
          done->set_value();
        })) {
      return false;
    }
    finished.wait();
    return true;
  }

  // Queues the task without waiting for it.
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
  }

  bool stop(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_one();
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return true;
    if (!ended_.wait_for(lock, limit, [&] { return exited_; })) {
      thread_.detach();
      return false;
    }
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
      if (tasks_.empty()) break;  // stopped and nothing left
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    exited_ = true;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_, ended_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
  bool stopped_ = false;
  bool exited_ = false;
};

// Never destroyed: at exit a worker stuck inside a library is left running, detached.
FpWorker& worker() {
  static FpWorker* const w = new FpWorker();
  return *w;
}

constexpr int kBlankFill = 244;
constexpr auto kExitWorkerWait = std::chrono::seconds(5);

// The driver hands over an empty scanner as this one constant value; its quality counts as none.
bool isBlankFill(const std::array<std::uint8_t, kFingerImageBytes>& img) {
  return std::all_of(img.begin(), img.end(), [](std::uint8_t b) { return b == kBlankFill; });
}

int rawQuality() {
  LIVESCAN_GetFPRawData(0);
  const int score = FP_GetQualityScore(fpDataRaw.data()).value;
  return isBlankFill(fpDataRaw) ? 0 : score;
}

}  // namespace

bool runOnFpWorker(const std::function<void()>& task) { return worker().run(task); }
bool stopFpWorker(std::chrono::milliseconds limit) { return worker().stop(limit); }

FpResult InitFp() {
  if (!libLoaded) {
    const int code = LoadFpDll();
    if (code != 0) return {code, "加载指纹动态库失败"};
    libLoaded = true;
  }
  fpOpen = false;
  if (LIVESCAN_Init() != 1) return {-1, "初始化失败"};
  const FpDesc desc = LIVESCAN_GetDesc();
  log::printf("descStr=%s\r\n", desc.descString.c_str());
  FpCode = desc.pszDesc[0];
  if (FP_Begin() != 1) {
    LIVESCAN_Close();
    return {-2, "FP_Begin失败"};
  }
  const int channels = LIVESCAN_GetChannelCount();
  const int bright = LIVESCAN_GetBright(0).value;
  const int contrast = LIVESCAN_GetContrast(0).value;
  const FpSize size = LIVESCAN_GetMaxImageSize(0);
  fpOpen = true;
  char text[256];
  std::snprintf(text, sizeof text, "通道数 %d 亮度 %d 对比度 %d 图像宽度 %d 图像高度 %d", channels, bright, contrast,
                size.width, size.height);
  return {1, text};
}

void CloseFp() {
  LIVESCAN_Close();
  FP_End();
  fpOpen = false;
}

FpCapture GetFpData(int nFp) {
  if (!fpOpen) return {-5, 0, "采集指纹未初始化"};
  const int r = LIVESCAN_BeginCapture(0);
  if (r != 1) {
    LIVESCAN_EndCapture(0);
    return {r, 0, "开始采集指纹失败:" + GetErrorMag(r)};
  }
  int score = rawQuality();
  if (score == 0) score = rawQuality();
  if (score == 0) {
    LIVESCAN_EndCapture(0);
    return {-1, 0, "采集指纹失败"};
  }
  const int e = FP_FeatureExtract(FpCode, static_cast<std::uint8_t>(nFp), fpDataRaw.data());
  LIVESCAN_EndCapture(0);
  if (e == 1) return {1, score, "采集成功"};
  char text[64];
  std::snprintf(text, sizeof text, "提取特征值失败，ret=%d", e);
  return {e, score, text + (", " + GetErrorMag(e))};
}

void freeFpLibs() {
  // The scanner is closed on the thread whose engine FP_End releases; a request still inside a
  // library when the wait ends keeps both libraries loaded until the process is gone.
  worker().post([] {
    if (fpOpen) CloseFp();
  });
  if (!stopFpWorker(kExitWorkerWait)) {
    log::line("exit: a fingerprint request is still running; the fingerprint libraries stay loaded");
    return;
  }
  if (_DllOrminth) dynlib::free(_DllOrminth);
  if (_DllVelatrix) dynlib::free(_DllVelatrix);
}

std::vector<std::uint8_t> fpBmpFile(const std::uint8_t* pixels) {
  constexpr std::uint32_t kWidth = 256, kHeight = 360, kOffset = 14 + 40 + 1024;
  constexpr std::uint32_t kSize = kOffset + kWidth * kHeight;  // 93,238
  std::vector<std::uint8_t> f;
  f.reserve(kSize);
  auto u16 = [&](std::uint32_t v) {
    f.push_back(static_cast<std::uint8_t>(v));
    f.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  f.push_back('B');
  f.push_back('M');
  u32(kSize);
  u32(0);
  u32(kOffset);
  u32(40);
  u32(kWidth);
  u32(kHeight);
  u16(1);
  u16(8);
  u32(0);
  u32(kWidth * kHeight);
  u32(0);
  u32(0);
  u32(0);
  u32(0);
  for (std::uint32_t i = 0; i < 256; ++i) {
    f.push_back(static_cast<std::uint8_t>(i));
    f.push_back(static_cast<std::uint8_t>(i));
    f.push_back(static_cast<std::uint8_t>(i));
    f.push_back(255);
  }
  for (std::uint32_t row = kHeight; row-- > 0;) f.insert(f.end(), pixels + row * kWidth, pixels + (row + 1) * kWidth);
  return f;
}

}  // namespace qor
