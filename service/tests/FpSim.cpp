/*
 * Prepares the simulated fingerprint scanner for tests. An environment variable selects the
 * scanner's transport module, and one temporary folder receives synthetic print images.
 * scannerWith builds the JSON scanner state that queues those prints. fpTemplateHex gives the
 * expected template of a print by calling the Orminth extraction directly.
 */
#include "service/tests/FpSim.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "orminth/Orminth.h"
#include "service/ReaderDll.h"
#include "sim/fpprints/SyntheticPrint.h"
#include "cmake/tests/TempFolder.h"

namespace qortest {

// The final 1 overwrites any value that is already set.
void useSimulatedScanner() { ::setenv("QOR_VELATRIX_TRANSPORT", "QorScannerSim.dll", 1); }

std::string fpPrintsFolder() {
  // call_once makes concurrent first callers wait for the single writer of the folder; later calls
  // just return the stored path.
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    // Made once a test program, and removed when it exits.
    static const qor::testsupport::TempFolder prints("qor_fp_prints");
    const auto& dir = prints.path();
    // Four fingers times impressions 0 to 2 give twelve files, e.g. 3_2.pgm for finger 3,
    // impression 2. poor.pgm is a poor-quality impression 1 of finger 1.
    for (unsigned f = 1; f <= 4; ++f) {
      for (int i = 0; i <= 2; ++i) {
        qor::sim::writePgm((dir / (std::to_string(f) + "_" + std::to_string(i) + ".pgm")).string(),
                           qor::sim::syntheticPrint({f, i}), qor::sim::kPrintWidth, qor::sim::kPrintHeight);
      }
    }
    qor::sim::writePgm((dir / "poor.pgm").string(), qor::sim::syntheticPrint({1, 1, qor::sim::PrintQuality::Poor}),
                       qor::sim::kPrintWidth, qor::sim::kPrintHeight);
    folder = dir.string();
  });
  return folder;
}

nlohmann::json scannerWith(const std::vector<std::string>& prints) {
  // "finger" is true exactly when at least one print is queued. The first call creates the folder.
  return {{"finger", !prints.empty()}, {"prints", prints}, {"folder", fpPrintsFolder()}};
}

std::string fpTemplateHex(unsigned finger, int fingerCode) {
  // Extracted on a thread of its own, so that the service's engine is not touched.
  std::string hex;
  std::thread([&] {
    // All 512 bytes of t are hex-encoded. FP_End runs on the same thread after the extraction, and
    // join() ensures hex is written before it is returned.
    std::vector<unsigned char> t(512);
    const auto img = qor::sim::syntheticPrint({finger, 0});
    FP_FeatureExtract(0, static_cast<unsigned char>(fingerCode), img.data(), t.data());
    FP_End();
    hex = qor::ByteToHex(t);
  }).join();
  return hex;
}

}  // namespace qortest
