// The simulated scanner as a transport module that the real Velatrix library loads at run time
// (QOR_VELATRIX_TRANSPORT=QorScannerSim.dll): one scanner on a ScannerBus, steered by the
// "scanner" part of the stand-ins' state.json (sim/README.md). Before each capture the module
// reads that state afresh, so a test or run.sh can lay a finger on, lift it or queue prints while
// the service runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/export.h"
#include "platform/lasterror/lasterror.h"
#include "sim/fpprints/SyntheticPrint.h"
#include "sim/scanner/ScannerBus.h"
#include "sim/simcore/SimState.h"

namespace qor::sim {
namespace {

using qorsim::Json;

// The module's own lines in the stand-ins' call log ("Scanner.capture(1_1.pgm)").
void logLine(const qorsim::State& s, const std::string& line) { qorsim::appendLog(s, line); }

Json scannerState(const qorsim::State& s) {
  Json j = s.j.value("scanner", Json::object());
  return j.is_object() ? j : Json::object();
}

ScannerFaults faultsOf(const Json& scanner) {
  const Json f = scanner.value("faults", Json::object());
  ScannerFaults out;
  if (!f.is_object()) return out;
  out.wrongProbe = f.value("wrongProbe", false);
  out.failHalf = f.value("failHalf", 0);
  out.shortHalf = f.value("shortHalf", 0);
  out.hang = f.value("hang", false);
  out.checkCondition = f.value("checkCondition", false);
  return out;
}

// Earlier captures with the finger on, from the call log: the queue position of this one.
std::size_t printsServed(const qorsim::State& s) {
  std::ifstream in(s.dir / "calls.log");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Scanner.capture(", 0) == 0 && line.compare(16, 6, "blank)") != 0) ++n;
  }
  return n;
}

class Module;

// A handle that looks at each command packet before the scanner takes it.
class Watched final : public scsi::Device {
 public:
  Watched(Module& m, std::unique_ptr<scsi::Device> inner) : module_(m), inner_(std::move(inner)) {}
  scsi::Outcome execute(const scsi::Request& r) override;

 private:
  Module& module_;
  std::unique_ptr<scsi::Device> inner_;
};

class Module final : public scsi::Transport {
 public:
  Module() { id_ = bus_.plug(ScannerSpec{}); }

  // The state in effect now: plugged or not, and the faults.
  void refresh() {
    const qorsim::State s = qorsim::load();
    const Json scanner = scannerState(s);
    std::lock_guard lock(mutex_);
    const bool plugged = scanner.value("plugged", true);
    if (plugged != plugged_) {
      if (plugged) {
        id_ = bus_.plug(ScannerSpec{});
      } else {
        bus_.unplug(id_);
      }
      plugged_ = plugged;
    }
    if (plugged_) bus_.setFaults(id_, faultsOf(scanner));
  }

  // A command packet is about to reach the scanner: before a capture, put the image in place.
  void beforePacket(const std::uint8_t* b, std::size_t n) {
    if (n < 10 || b[0] != 0xEF || b[1] != 0x01) return;
    const std::uint8_t command = b[9];
    if (command == 0x32 && n >= 13) {
      const qorsim::State s = qorsim::load();
      logLine(s, "Scanner.indicator(" + std::to_string(b[10]) + "," + std::to_string(b[11]) + "," +
                     std::to_string(b[12]) + ")");
      // A slow indicator holds the caller here, so that a test can look at the process meanwhile.
      const int delayMs = scannerState(s).value("indicatorDelayMs", 0);
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      return;
    }
    if (command != 0x01) return;
    const qorsim::State s = qorsim::load();
    const Json scanner = scannerState(s);
    std::vector<std::uint8_t> image;  // empty: nothing on the glass
    std::string name = "blank";
    if (scanner.value("finger", false)) {
      const Json prints = scanner.value("prints", Json::array());
      if (prints.is_array() && !prints.empty()) {
        const Json& entry = prints[std::min(printsServed(s), prints.size() - 1)];
        if (entry.is_string()) {
          std::filesystem::path folder = scanner.value("folder", std::string("prints"));
          if (folder.is_relative()) folder = s.dir / folder;
          image = readPgm((folder / entry.get<std::string>()).string(), kPrintWidth, kPrintHeight);
          name = image.empty() ? "unreadable " + entry.get<std::string>() : entry.get<std::string>();
        }
      }
    }
    logLine(s, "Scanner.capture(" + name + ")");
    std::lock_guard lock(mutex_);
    if (plugged_) bus_.setImage(id_, image.empty() ? std::vector<std::uint8_t>(kImageBytes, 255) : image);
  }

  std::optional<std::vector<std::string>> deviceInstanceIds() override {
    refresh();
    return bus_.deviceInstanceIds();
  }
  std::vector<std::string> drivePaths() override { return bus_.drivePaths(); }
  std::vector<std::string> diskPaths(std::span<const scsi::UsbId> ids) override { return bus_.diskPaths(ids); }
  std::unique_ptr<scsi::Device> open(const std::string& path) override {
    refresh();
    auto d = bus_.open(path);
    return d ? std::make_unique<Watched>(*this, std::move(d)) : nullptr;
  }

 private:
  std::mutex mutex_;
  ScannerBus bus_;
  int id_ = 0;
  bool plugged_ = true;
};

scsi::Outcome Watched::execute(const scsi::Request& r) {
  if (r.cdb[0] == 0x86 && r.direction == scsi::Direction::Out && r.data) {
    // The library reads the thread's last error after its calls: the module's file work must
    // leave it as it was.
    const std::uint32_t saved = lasterror::get();
    module_.beforePacket(static_cast<const std::uint8_t*>(r.data), r.length);
    lasterror::set(saved);
  }
  return inner_->execute(r);
}

}  // namespace
}  // namespace qor::sim

// Made once; it lives as long as the process, as the library that uses it expects.
QOR_API qor::scsi::Transport* QOR_CALL QorScsiTransport() {
  static qor::sim::Module* const module = new qor::sim::Module();
  return module;
}
