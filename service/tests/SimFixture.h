// Tests against the stand-in card-reader libraries: a fresh virtual reader folder (QORSIM_DIR) and
// data folder (APPDATA) per test, the service's log lines captured, the libraries loaded once per
// program from the library search path that CTest sets.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmake/tests/ReadFile.h"
#include "cmake/tests/TempFolder.h"

namespace qortest {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

struct LoadResults {
  int sdt = -1, qor = -1, wlt = -1;
  std::vector<std::string> lines;
};

class SimTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static const LoadResults& loads();

 protected:
  void SetUp() override;
  void TearDown() override;

  void setState(const Json& state);
  // Calls since the last setState/clearCalls: "Export(args) = result" lines and export names.
  std::vector<std::string> callLines() const;
  std::vector<std::string> callNames() const;
  void clearCalls();
  // Log messages since SetUp, without the date prefix and the final line feed.
  std::vector<std::string> logLines() const;
  void clearLog();
  stdfs::path dataDir() const { return appData_ / "Qoravint"; }
  stdfs::path simDir() const { return sim_; }
  std::vector<std::string> dataFiles() const;  // file names in the data folder, sorted

  static Json resident();
  static Json hmt();
  static Json foreigner();
  static Json onReader(Json card, int port = 1001);

  stdfs::path root_, sim_, appData_;  // root_ goes with everything in it at TearDown

 private:
  std::optional<qor::testsupport::TempFolder> temp_;
};

// The comment segment of a JPEG (the stand-in picture library puts its arguments there).
std::string jpegComment(const std::vector<std::uint8_t>& jpeg);
using qor::testsupport::splitLines;

// GET `target` through the service's route table on a thread of its own while this thread holds
// the reader lock, released `hold` after the request set off; the reply body.
std::string getBehindTheLock(const std::string& target, std::chrono::milliseconds hold);
// Sleeps until half a second past a whole second of the steady clock that the waiting routes
// count, so that a waitTime of n is up about n - 0.5 seconds after a request set off now.
void sleepUntilHalfPastASecond();

}  // namespace qortest
