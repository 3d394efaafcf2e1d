// The virtual reader and card shared by the card-reader stand-ins (sdtapi, QorIDCardAPI, Kestrun,
// WltRS, QorImage). Tests and run.sh control them through the folder named by QORSIM_DIR; see
// sim/README.md for the format. The state is read afresh on every call, so a test may change it
// between two calls of the service.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorsim {

using Json = nlohmann::json;

struct State {
  std::filesystem::path dir;  // empty when QORSIM_DIR is not set
  Json j = Json::object();

  int readerPort() const;  // 0: no reader
  int baud() const;
  bool cardPresent() const;
  // The port numbers that each library serves.
  bool sdtServes(int port) const;     // 1-16, 1001-1016 and the reader is there
  bool makerServes(int port) const;   // 9999 and the reader is there
  bool serialServes(int port) const;  // a serial reader on that port (the maker's serial calls)
};

State load();

// Appends one line (a line feed is added) to calls.log of the state folder, unless there is no
// folder or the state turns the log off.
void appendLog(const State& s, const std::string& line);

// One call of an export: its scripted result (if any) and, at the end, the call-log line and the
// thread's last error ("lastErrors" of the state, else 0).
class Call {
 public:
  Call(const char* name, std::string args);
  const State& state() const { return state_; }
  // The scripted result of this call: "results"[name] as a number, or as a list indexed by the
  // number of earlier calls of this export in the log (the last entry repeats); null means "behave
  // normally".
  std::optional<int> scripted() const;
  // Logs "name(args) = result" and sets the last error; returns `result`.
  int done(int result, const std::string& extra = {});

 private:
  std::size_t index() const;
  const char* name_;
  std::string args_;
  State state_;
};

// The card's 256-byte UTF-16LE text block in a 512-byte buffer, laid out by the card's kind.
std::array<std::uint8_t, 512> cardText(const State& s);
// The card's 1,024-byte photo in the stand-in's own format (see README).
std::array<std::uint8_t, 1024> cardPhoto(const State& s);
// The card's fingerprint data (0, 1 or 2 templates) and the length word the library reports.
std::array<std::uint8_t, 1024> cardFingerprints(const State& s, std::uint32_t& length);
std::array<std::uint8_t, 16> samId(const State& s);

// The stand-in photo format.
struct Photo {
  int width = 0, height = 0, channels = 0;
  std::vector<std::uint8_t> pixels;  // row-major from the top, full size
};
// Decodes the stand-in photo; nothing for a bad magic or impossible sizes.
std::optional<Photo> decodePhoto(const std::vector<std::uint8_t>& data);

std::vector<std::uint8_t> fromHex(const std::string& hex);
std::string toUtf8(const char* gbk);  // texts the service hands over in GBK

// Appends text to the file in one write (created when missing), so lines of concurrent callers
// never interleave.
void appendToFile(const std::filesystem::path& file, const std::string& text);

}  // namespace qorsim
