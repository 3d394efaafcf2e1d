#include "sim/simcore/SimState.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/charset/charset.h"

namespace qorsim {
namespace {

namespace stdfs = std::filesystem;

// Only integer JSON numbers count; a float, a string, a missing key or a non-object j yields the
// fallback.
int intOr(const Json& j, const char* key, int fallback) {
  if (j.is_object() && j.contains(key) && j[key].is_number_integer()) return j[key].get<int>();
  return fallback;
}

std::string strOr(const Json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return {};
}

// Field ranges (first byte, last byte) of the card text by kind.
struct Field {
  const char* key;
  int first, last;
};
// Each range holds UTF-16LE units in an even number of bytes, so "name" at 0-29 takes at most 15
// units; a longer text is cut.
constexpr Field kResident[] = {{"name", 0, 29},      {"sex", 30, 31},         {"nation", 32, 35},
                               {"born", 36, 51},     {"address", 52, 121},    {"cardno", 122, 157},
                               {"police", 158, 187}, {"userlifeb", 188, 203}, {"userlifee", 204, 219}};
// This layout leaves bytes 32-35 unset and adds two fields after byte 219.
constexpr Field kHmt[] = {{"name", 0, 29},          {"sex", 30, 31},         {"born", 36, 51},
                          {"address", 52, 121},     {"cardno", 122, 157},    {"police", 158, 187},
                          {"userlifeb", 188, 203},  {"userlifee", 204, 219}, {"passid", 220, 237},
                          {"issuestimes", 238, 241}};
constexpr Field kForeigner[] = {{"engname", 0, 119},     {"sex", 120, 121},  {"cardno", 122, 151},
                                {"nation", 152, 157},    {"name", 158, 187}, {"userlifeb", 188, 203},
                                {"userlifee", 204, 219}, {"born", 220, 235}, {"certvol", 236, 239},
                                {"police", 240, 247}};

// Bitwise CRC-8, most significant bit first, starting from 0 with the feedback constant 0xD5; it
// seals the generated fingerprint templates.
std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0xD5) : crc << 1;
  }
  return crc;
}

}  // namespace

// A missing "reader" or "port" gives 0, which means no reader.
int State::readerPort() const { return intOr(j.value("reader", Json::object()), "port", 0); }
int State::baud() const { return intOr(j.value("reader", Json::object()), "baud", 115200); }

bool State::cardPresent() const {
  // No "card" object means no card, while a "card" object without "present" counts as present.
  if (!j.contains("card") || !j["card"].is_object()) return false;
  return j["card"].value("present", true);
}

bool State::sdtServes(int port) const {
  const int p = readerPort();
  // For example, a reader on port 1003 is served by sdtServes(1003) but not by serialServes(1003),
  // which accepts only 1-16.
  return port == p && ((p >= 1 && p <= 16) || (p >= 1001 && p <= 1016));
}
bool State::makerServes(int port) const { return port == 9999 && readerPort() == 9999; }
bool State::serialServes(int port) const { return port == readerPort() && port >= 1 && port <= 16; }

State load() {
  State s;
  const char* dir = std::getenv("QORSIM_DIR");
  // Without QORSIM_DIR the state stays empty with an empty dir, which turns off the call log and
  // the M1 session.
  if (!dir || !*dir) return s;
  s.dir = dir;
  std::ifstream in(s.dir / "state.json");
  if (!in) return s;
  // Parsing does not throw; a parse failure, a top-level array or a scalar is replaced by an empty
  // object below.
  s.j = Json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (!s.j.is_object()) s.j = Json::object();
  return s;
}

void appendLog(const State& s, const std::string& line) {
  if (s.dir.empty() || !s.j.value("log", true)) return;
  appendToFile(s.dir / "calls.log", line + "\n");
}

Call::Call(const char* name, std::string args) : name_(name), args_(std::move(args)), state_(load()) {}

// Counts the lines that begin with "name(", the form that done writes, which gives the number of
// earlier completed calls of this export; the current call is not logged yet, and an unreadable
// log counts 0.
std::size_t Call::index() const {
  std::ifstream in(state_.dir / "calls.log");
  std::string line;
  const std::string head = std::string(name_) + "(";
  std::size_t n = 0;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0) ++n;
  }
  return n;
}

std::optional<int> Call::scripted() const {
  const Json results = state_.j.value("results", Json::object());
  if (!results.is_object() || !results.contains(name_)) return std::nullopt;
  const Json& r = results[name_];
  if (r.is_number_integer()) return r.get<int>();
  if (r.is_array() && !r.empty()) {
    // Example: "results" {"Read": [0, 5]} gives 0 on the first call and 5 on the second and every
    // later one, because the index is clamped to the last entry.
    const Json& e = r[std::min(index(), r.size() - 1)];
    if (e.is_number_integer()) return e.get<int>();
  }
  return std::nullopt;
}

int Call::done(int result, const std::string& extra) {
  std::string line = std::string(name_) + "(" + args_ + ") = " + std::to_string(result);
  if (!extra.empty()) line += " " + extra;
  // The log is written before errno is set, so the file I/O cannot overwrite the value the caller
  // reads afterwards.
  appendLog(state_, line);
  int err = 0;
  const Json errors = state_.j.value("lastErrors", Json::object());
  // Without an entry the error is 0, so a normal call also clears an earlier error.
  if (errors.is_object() && errors.contains(name_) && errors[name_].is_number_integer()) err = errors[name_].get<int>();
  errno = err;
#if defined(_WIN32)
  SetLastError(static_cast<DWORD>(err));
#endif
  return result;
}

std::array<std::uint8_t, 512> cardText(const State& s) {
  std::array<std::uint8_t, 512> out{};
  // A space in the low byte of each of the first 128 units gives a blank UTF-16LE text wherever no
  // field writes.
  for (int i = 0; i < 256; i += 2) out[i] = 0x20;
  const Json card = s.j.value("card", Json::object());
  if (card.contains("textHex")) {
    const auto raw = fromHex(strOr(card, "textHex"));
    // Raw hex replaces the fields and the kind byte; bytes past the hex keep the space fill within
    // the first 256 bytes and stay zero after that.
    std::copy_n(raw.begin(), std::min(raw.size(), out.size()), out.begin());
    return out;
  }
  const std::string kind = strOr(card, "kind");
  const Json fields = card.value("fields", Json::object());
  auto put = [&](const Field* begin, const Field* end) {
    for (const Field* f = begin; f != end; ++f) {
      const std::u16string text = qor::charset::utf8ToUtf16(strOr(fields, f->key));
      const std::size_t units = (f->last - f->first + 1) / 2;
      for (std::size_t k = 0; k < units && k < text.size(); ++k) {
        out[f->first + 2 * k] = text[k] & 0xFF;
        out[f->first + 2 * k + 1] = text[k] >> 8;
      }
    }
  };
  // Kinds "J" and "I" choose their layouts and mark byte 248; any other kind, or none, uses the
  // resident layout and leaves a space at byte 248.
  if (kind == "J") {
    put(std::begin(kHmt), std::end(kHmt));
    out[248] = 'J';
  } else if (kind == "I") {
    put(std::begin(kForeigner), std::end(kForeigner));
    out[248] = 'I';
  } else {
    put(std::begin(kResident), std::end(kResident));
  }
  // "kindByte" overrides byte 248 for every kind, keeping its low 8 bits.
  if (card.contains("kindByte") && card["kindByte"].is_number_integer()) out[248] = card["kindByte"].get<int>() & 0xFF;
  return out;
}

std::array<std::uint8_t, 1024> cardPhoto(const State& s) {
  std::array<std::uint8_t, 1024> out{};
  const Json card = s.j.value("card", Json::object());
  if (card.contains("photoHex")) {
    const auto raw = fromHex(strOr(card, "photoHex"));
    std::copy_n(raw.begin(), std::min(raw.size(), out.size()), out.begin());
    return out;
  }
  const Json photo = card.value("photo", Json());
  if (!photo.is_object()) return out;
  // Any channel count other than 1 becomes 3, and a cell below 1 becomes 1.
  const int w = intOr(photo, "width", 102), h = intOr(photo, "height", 126);
  const int channels = intOr(photo, "channels", 3) == 1 ? 1 : 3;
  const int cell = std::max(1, intOr(photo, "cell", 7));
  const int seed = intOr(photo, "seed", 0);
  out[0] = 'Q', out[1] = 'W', out[2] = 'L', out[3] = 'T';
  // The header holds the magic letters, width and height as little-endian 16-bit values, the
  // channel count and the cell size; bytes 10-11 stay zero and the cells start at byte 12.
  out[4] = w & 0xFF, out[5] = (w >> 8) & 0xFF, out[6] = h & 0xFF, out[7] = (h >> 8) & 0xFF;
  out[8] = static_cast<std::uint8_t>(channels);
  out[9] = static_cast<std::uint8_t>(cell);
  // One colour per cell, with the cell counts rounded up: the defaults give 15 x 18 cells, or 810
  // bytes in 3 channels after the header; the at checks cut larger pictures at 1,024 bytes.
  const int cw = (w + cell - 1) / cell, ch = (h + cell - 1) / cell;
  std::size_t at = 12;
  // A head and shoulders on a light background, shaded by the seed.
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      const double dx = (x + 0.5) / cw - 0.5, dy = (y + 0.5) / ch - 0.4;
      const bool head = dx * dx / 0.06 + dy * dy / 0.09 < 1.0;
      const bool body = (y + 0.5) / ch > 0.78 && std::abs(dx) < 0.42;
      std::uint8_t rgb[3] = {200, 220, 250};
      if (head) rgb[0] = 225, rgb[1] = 185, rgb[2] = 160;
      // Body overrides head where both hold; seed 1 gives a blue of 90 + 37 = 127.
      if (body) rgb[0] = 40, rgb[1] = 50, rgb[2] = static_cast<std::uint8_t>(90 + seed * 37 % 120);
      if (channels == 1) {
        // Weighted grey 3:6:1, so the background gives (600 + 1320 + 250) / 10 = 217.
        if (at < out.size()) out[at++] = static_cast<std::uint8_t>((rgb[0] * 3 + rgb[1] * 6 + rgb[2]) / 10);
      } else {
        for (int k = 0; k < 3 && at < out.size(); ++k) out[at++] = rgb[k];
      }
    }
  }
  return out;
}

std::optional<Photo> decodePhoto(const std::vector<std::uint8_t>& d) {
  if (d.size() < 12 || d[0] != 'Q' || d[1] != 'W' || d[2] != 'L' || d[3] != 'T') return std::nullopt;
  Photo p;
  p.width = d[4] | (d[5] << 8);
  p.height = d[6] | (d[7] << 8);
  p.channels = d[8];
  const int cell = d[9];
  if (p.width < 1 || p.height < 1 || p.width > 1024 || p.height > 1024 || cell < 1 ||
      (p.channels != 1 && p.channels != 3)) {
    return std::nullopt;
  }
  const int cw = (p.width + cell - 1) / cell, ch = (p.height + cell - 1) / cell;
  // The cell data must fit in the buffer, so a picture cut at 1,024 bytes by cardPhoto is refused
  // here.
  if (12 + static_cast<std::size_t>(cw) * ch * p.channels > d.size()) return std::nullopt;
  p.pixels.resize(static_cast<std::size_t>(p.width) * p.height * p.channels);
  // Expands each cell to full size: pixel (x, y) takes cell (x / cell, y / cell), so with cell 7,
  // pixels 0-6 of a row share one value.
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int k = 0; k < p.channels; ++k)
        p.pixels[(static_cast<std::size_t>(y) * p.width + x) * p.channels + k] =
            d[12 + (static_cast<std::size_t>(y / cell) * cw + x / cell) * p.channels + k];
  return p;
}

std::array<std::uint8_t, 1024> cardFingerprints(const State& s, std::uint32_t& length) {
  std::array<std::uint8_t, 1024> out{};
  const Json card = s.j.value("card", Json::object());
  const Json fps = card.value("fingerprints", Json::array());
  std::size_t n = 0;
  for (const Json& fp : fps) {
    // Stops after two templates or at the first entry that is not an object; each template fills
    // its own 512-byte half.
    if (n == 2 || !fp.is_object()) break;
    std::uint8_t* t = out.data() + n * 512;
    if (fp.contains("hex") && fp["hex"].is_string()) {
      // A whole template as it stands, e.g. one that the fingerprint library extracted.
      const auto raw = fromHex(fp["hex"].get<std::string>());
      std::copy_n(raw.begin(), std::min<std::size_t>(raw.size(), 512), t);
      ++n;
      continue;
    }
    // A generated template has fixed header bytes, then status, finger and quality (defaults 1,
    // 11, 80), twelve 0xFF bytes, a filler that differs per slot, and the CRC-8 of bytes 0-510 in
    // byte 511.
    t[0] = 0x43, t[1] = 0x01, t[2] = 0x02, t[3] = 0x07;
    t[4] = static_cast<std::uint8_t>(intOr(fp, "status", 1));
    t[5] = static_cast<std::uint8_t>(intOr(fp, "finger", 11));
    t[6] = static_cast<std::uint8_t>(intOr(fp, "quality", 80));
    for (int i = 7; i <= 18; ++i) t[i] = 0xFF;
    for (int i = 19; i < 511; ++i) t[i] = static_cast<std::uint8_t>(i * 31 + n * 7);
    t[511] = crc8(t, 511);
    ++n;
  }
  // The length is 512 per template unless an unsigned "fpLength" overrides it, which lets a test
  // report a length that does not match the data.
  length = static_cast<std::uint32_t>(n * 512);
  if (card.contains("fpLength") && card["fpLength"].is_number_unsigned())
    length = card["fpLength"].get<std::uint32_t>();
  return out;
}

std::array<std::uint8_t, 16> samId(const State& s) {
  std::array<std::uint8_t, 16> out{};
  // Takes up to 16 bytes of "samId" hex, else the built-in default; a shorter value leaves the
  // rest zero.
  const auto raw = fromHex(s.j.value("samId", std::string("0105020040e2010015cd5b07ffffffff")));
  std::copy_n(raw.begin(), std::min(raw.size(), out.size()), out.begin());
  return out;
}

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Reads pairs of characters and drops an odd final one; a pair that is not hex gives 0 or its
  // parsable leading digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

std::string toUtf8(const char* gbk) { return gbk ? qor::charset::gbkToUtf8(gbk) : std::string(); }

void appendToFile(const std::filesystem::path& file, const std::string& text) {
#if defined(_WIN32)
  const HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
#else
  // O_APPEND moves to the end on each write; a failed open or write is ignored, so logging never
  // fails a call.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto w = ::write(fd, text.data(), text.size());
  ::close(fd);
#endif
}

}  // namespace qorsim

#if !defined(_WIN32)
// Each stand-in library notes in the call log when it is unloaded ("unload(libsdtapi.so)"), so
// that tests can see the order in which the service frees its libraries.
// "unloadDelayMs" {"<file name>": ms} holds the unload there after the note, so that a test can
// look at the process meanwhile.
__attribute__((destructor)) static void qorsimLogUnload() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&qorsimLogUnload), &info) || !info.dli_fname) return;
  const qorsim::State s = qorsim::load();
  const std::string name = std::filesystem::path(info.dli_fname).filename().string();
  qorsim::appendLog(s, "unload(" + name + ")");
  const auto delays = s.j.find("unloadDelayMs");
  if (delays != s.j.end() && delays->is_object()) {
    const int ms = delays->value(name, 0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}
#else
// The Windows form ("unload(sdtapi.dll)"), noted when the library is freed; not at the end of the
// process, whose other threads are gone by then.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  // A null reserved marks an unload through FreeLibrary rather than process exit.
  if (reason == DLL_PROCESS_DETACH && !reserved) {
    wchar_t name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
    // A result equal to MAX_PATH means the name was cut, so nothing is logged then.
    if (n > 0 && n < MAX_PATH) {
      qorsim::appendLog(qorsim::load(),
                        "unload(" + std::filesystem::path(std::wstring(name, n)).filename().string() + ")");
    }
  }
  return TRUE;
}
#endif
