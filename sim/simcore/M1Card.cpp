/*
 * Runs the M1 card operations against two JSON sources: the card description under "m1" in the
 * loaded state, which is only read, and a session object in m1.json in the state folder, which
 * each operation loads, changes and writes back whole. Every public operation first passes the
 * session through inField, which wipes selection and authentication once the card is absent, so a
 * card put back needs a fresh reset. reset selects the card and authenticate records one sector.
 * readBlock and writeBlock go through blockAccess, which demands that selection and a matching
 * sector, and halt drops both. Blocks written in the session shadow the described ones.
 */
#include "sim/simcore/M1Card.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

namespace qorsim::m1 {
namespace {

// Gives the "m1" object of the state, or an empty object when it is missing or of another type, so
// callers can use value() on it without further checks.
Json card(const State& s) {
  const Json m = s.j.value("m1", Json::object());
  return m.is_object() ? m : Json::object();
}

// A missing serial gives the fixed default 0x12345678, an integer is cut to its low 32 bits, a
// string is read as hex (so "0A0B0C0D" gives 0x0A0B0C0D), and any other type gives 0.
std::uint32_t serialOf(const Json& c) {
  if (!c.contains("serial")) return 0x12345678u;
  const Json& v = c["serial"];
  if (v.is_number_unsigned() || v.is_number_integer()) return static_cast<std::uint32_t>(v.get<long long>());
  if (v.is_string()) return static_cast<std::uint32_t>(std::stoul(v.get<std::string>(), nullptr, 16));
  return 0;
}

std::filesystem::path sessionFile(const State& s) { return s.dir / "m1.json"; }

// A missing or unparsable m1.json reads as an empty session, which is neither selected nor
// authenticated.
Json loadSession(const State& s) {
  std::ifstream in(sessionFile(s));
  if (!in) return Json::object();
  Json j = Json::parse(in, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// Truncates and rewrites the whole session, so callers must pass the full loaded object, not a
// part of it.
void saveSession(const State& s, const Json& j) { std::ofstream(sessionFile(s), std::ios::trunc) << j.dump(); }

// A card taken out of the field loses its selection and authentication.
bool inField(const State& s, Json& session) {
  if (present(s)) return true;
  // Writes only when there is something to clear, so polling an empty field does not rewrite the
  // file.
  if (session.value("selected", false) || session.contains("auth")) {
    session["selected"] = false;
    session.erase("auth");
    saveSession(s, session);
  }
  return false;
}

// Precedence: a block written in this session, then the block in the card description, then 32
// zeros, that is 16 zero bytes.
std::string blockHex(const State& s, const Json& session, int block) {
  const std::string key = std::to_string(block);
  const Json written = session.value("written", Json::object());
  if (written.contains(key) && written[key].is_string()) return written[key].get<std::string>();
  const Json blocks = card(s).value("blocks", Json::object());
  if (blocks.is_object() && blocks.contains(key) && blocks[key].is_string()) return blocks[key].get<std::string>();
  return std::string(32, '0');
}

// Without a key for that sector and type, the all-F default applies; authenticate uppercases the
// result before comparing.
std::string sectorKey(const State& s, int sector, const char* which) {
  const Json keys = card(s).value("keys", Json::object());
  const std::string k = std::to_string(sector);
  if (keys.is_object() && keys.contains(k) && keys[k].is_object() && keys[k].contains(which) &&
      keys[k][which].is_string()) {
    return keys[k][which].get<std::string>();
  }
  return "FFFFFFFFFFFF";
}

// Uppercase hex with two digits per byte, so {0xAB, 0x01} gives "AB01"; authenticate relies on the
// uppercase form.
std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Ready for a block operation on `block`: selected and its sector authenticated.
int blockAccess(const State& s, Json& session, int block) {
  // The checks run in a fixed order: a missing card wins over a bad block number, and a bad block
  // number wins over missing authentication.
  if (!inField(s, session)) return kNoCard;
  if (block < 0 || block >= kBlocks) return kBadBlock;
  if (!session.value("selected", false)) return kNotAuthenticated;
  const Json auth = session.value("auth", Json());
  // Blocks map to sectors of four, so block 9 needs "sector" 2 in the auth record; authenticating
  // block 4 (sector 1) and then reading block 9 returns kNotAuthenticated.
  if (!auth.is_object() || auth.value("sector", -1) != block / 4) return kNotAuthenticated;
  return kOk;
}

}  // namespace

bool present(const State& s) {
  const Json c = card(s);
  // Needs a state folder and a non-empty "m1" object; "present" defaults to true, so a described
  // card is in the field unless marked otherwise.
  return !s.dir.empty() && !c.empty() && c.value("present", true);
}

int reset(const State& s, std::uint32_t* serial, std::uint32_t* size) {
  // The outputs are zeroed first, so they read 0 when kNoCard is returned.
  if (serial) *serial = 0;
  if (size) *size = 0;
  Json session = loadSession(s);
  if (!inField(s, session)) return kNoCard;
  const Json c = card(s);
  if (serial) *serial = serialOf(c);
  if (size) *size = static_cast<std::uint32_t>(c.value("size", 1024));
  session["selected"] = true;
  session["halted"] = false;
  // A reset drops any earlier authentication, so each sector has to be authenticated again.
  session.erase("auth");
  saveSession(s, session);
  return kOk;
}

int authenticate(const State& s, int keyType, int block, const std::uint8_t* key) {
  Json session = loadSession(s);
  if (!inField(s, session)) return kNoCard;
  if (block < 0 || block >= kBlocks) return kBadBlock;
  if (keyType != 0 && keyType != 1) return kBadKeyType;
  if (!session.value("selected", false)) return kNotAuthenticated;
  const std::string expected = sectorKey(s, block / 4, keyType == 0 ? "A" : "B");
  std::string given = hex(key, 6);
  std::string want = expected;
  // The comparison ignores the case of the described key, because given is already uppercase.
  for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (given != want) {
    // A wrong key also drops any earlier authentication, even one for another sector.
    session.erase("auth");
    saveSession(s, session);
    return kAuthFailed;
  }
  session["auth"] = {{"sector", block / 4}, {"key", keyType == 0 ? "A" : "B"}};
  saveSession(s, session);
  return kOk;
}

int readBlock(const State& s, int block, std::uint8_t* out) {
  Json session = loadSession(s);
  if (const int r = blockAccess(s, session, block); r != kOk) return r;
  const auto bytes = fromHex(blockHex(s, session, block));
  // Zero-fills first, so a described block shorter than 16 bytes reads with trailing zeros, and a
  // longer one is cut at 16.
  std::memset(out, 0, 16);
  std::memcpy(out, bytes.data(), std::min<std::size_t>(bytes.size(), 16));
  return kOk;
}

int writeBlock(const State& s, int block, const std::uint8_t* in) {
  Json session = loadSession(s);
  if (const int r = blockAccess(s, session, block); r != kOk) return r;
  // The write lands only in m1.json; state.json keeps the described contents, which show again
  // once the session file is removed.
  session["written"][std::to_string(block)] = hex(in, 16);
  saveSession(s, session);
  return kOk;
}

int halt(const State& s) {
  Json session = loadSession(s);
  if (!inField(s, session)) return kNoCard;
  // Halting needs a selected card, so a second halt without a reset in between returns
  // kNotAuthenticated.
  if (!session.value("selected", false)) return kNotAuthenticated;
  session["selected"] = false;
  session["halted"] = true;
  session.erase("auth");
  saveSession(s, session);
  return kOk;
}

void appendLine(const State& s, const char* file, const std::string& line) {
  if (s.dir.empty()) return;
  const std::string text = line + "\n";
  appendToFile(s.dir / file, text);
}

}  // namespace qorsim::m1
