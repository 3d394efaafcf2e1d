/*
 * Encodes and decodes the Engine.IO packet and payload formats and the Socket.IO packet text
 * carried inside them. Text payloads frame each packet as length:packet, where the length counts
 * UTF-16 units, so every length walk also validates UTF-8. Binary payloads frame each packet with
 * a kind byte, decimal digits stored as the byte values 0 to 9, and a 0xFF terminator. JSONP
 * polling wraps an outgoing payload in a script call and unescapes the incoming form field. A
 * binary Socket.IO packet arrives as a header with placeholders, and attachBinaries completes it
 * once the announced number of attachments is at hand.
 */
#include "platform/socketio/codec.h"

#include <charconv>

#include "platform/http/unescape.h"
#include "platform/image/image.h"

namespace qor::sio {
namespace {

// At most ten decimal digits, so a length stays below 10^10 and cannot overflow a 64-bit size_t.
constexpr std::size_t kMaxLengthDigits = 10;

// Any value below 0 or above Noop's is rejected.
std::optional<EioType> typeOf(int digit) {
  if (digit < 0 || digit > static_cast<int>(EioType::Noop)) return std::nullopt;
  return static_cast<EioType>(digit);
}

char typeChar(EioType t) { return static_cast<char>('0' + static_cast<int>(t)); }

// Length in bytes of the UTF-8 sequence that starts with b, or 0 when b cannot start one.
std::size_t sequenceLength(unsigned char b) {
  // C0, C1 and F5 to FF cannot start a sequence: the first two would only give overlong forms, and
  // the rest exceed U+10FFFF. Continuation bytes 80 to BF cannot start one either.
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Validates one UTF-8 sequence at s[i]; its byte length, or 0.
std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t n = sequenceLength(b0);
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n >= 3) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // a surrogate
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
  }
  return n;
}

std::optional<std::size_t> parseLength(std::string_view digits) {
  // An empty digit run, as in ":abc", fails here.
  if (digits.empty() || digits.size() > kMaxLengthDigits) return std::nullopt;
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars must consume every digit, so a sign or a space leaves end short and fails.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Walks the JSON tree and replaces each {"_placeholder":true,"num":n} object with a binary value
// that holds attachment n, marking n as used. A missing, non-unsigned or out-of-range num fails
// the whole walk. The same index may appear twice.
bool replacePlaceholders(nlohmann::json& j, const std::vector<std::string>& att, std::vector<bool>& used) {
  if (j.is_object()) {
    const auto ph = j.find("_placeholder");
    if (ph != j.end() && ph->is_boolean() && ph->get<bool>()) {
      const auto num = j.find("num");
      if (num == j.end() || !num->is_number_unsigned()) return false;
      const auto n = num->get<std::uint64_t>();
      if (n >= att.size()) return false;
      used[n] = true;
      j = nlohmann::json::binary(std::vector<std::uint8_t>(att[n].begin(), att[n].end()));
      return true;
    }
    for (auto& [k, v] : j.items()) {
      if (!replacePlaceholders(v, att, used)) return false;
    }
  } else if (j.is_array()) {
    for (auto& v : j) {
      if (!replacePlaceholders(v, att, used)) return false;
    }
  }
  return true;
}

}  // namespace

// A four-byte sequence is a surrogate pair and counts 2; every other sequence counts 1. For
// example, "é" (2 bytes) counts 1 and a 4-byte emoji counts 2. Any invalid sequence gives nullopt.
std::optional<std::size_t> utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = validSequence(utf8, i);
    if (n == 0) return std::nullopt;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string encodePacket(const EioPacket& p, bool sendBinary) {
  if (p.binary) {
    // On a binary-capable transport, a binary packet is byte 4 followed by the raw bytes.
    // Otherwise it is "b4" plus base64 inside text.
    if (sendBinary) return std::string(1, '\x04') + p.data;
    return "b4" + image::base64Encode(p.data);
  }
  return typeChar(p.type) + p.data;
}

std::optional<EioPacket> decodeTextPacket(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A leading "b" marks base64 binary, and only message type 4 is accepted.
  if (text[0] == 'b') {
    if (text.size() < 2 || text[1] != '4') return std::nullopt;
    auto bytes = image::base64Decode(text.substr(2));
    if (!bytes) return std::nullopt;
    return EioPacket{EioType::Message, true, std::string(bytes->begin(), bytes->end())};
  }
  // A non-digit yields a value outside 0 to Noop, which typeOf rejects.
  const auto t = typeOf(text[0] - '0');
  if (!t) return std::nullopt;
  return EioPacket{*t, false, std::string(text.substr(1))};
}

std::optional<EioPacket> decodeBinaryPacket(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // Here the type is the raw byte value, not a digit character.
  const auto t = typeOf(static_cast<unsigned char>(bytes[0]));
  if (!t) return std::nullopt;
  return EioPacket{*t, true, std::string(bytes.substr(1))};
}

std::string encodeTextPayload(const std::vector<EioPacket>& packets) {
  // An empty list is sent as one zero-length entry, which decodeTextPayload skips.
  if (packets.empty()) return "0:";
  std::string out;
  for (const auto& p : packets) {
    const std::string text = encodePacket(p, false);
    // Our own packets are valid UTF-8; an invalid one is counted by bytes rather than lost.
    out += std::to_string(utf16Length(text).value_or(text.size()));
    out += ':';
    out += text;
  }
  return out;
}

std::string encodeBinaryPayload(const std::vector<EioPacket>& packets) {
  std::string out;
  for (const auto& p : packets) {
    const std::string body = encodePacket(p, true);
    // Kind byte 0 marks a text packet and 1 a binary one.
    out += p.binary ? '\x01' : '\x00';
    // Each decimal digit is stored as its value: a length of 123 becomes the bytes 1, 2, 3, then
    // 0xFF.
    for (char d : std::to_string(body.size())) out += static_cast<char>(d - '0');
    out += '\xff';
    out += body;
  }
  return out;
}

std::optional<std::vector<EioPacket>> decodeTextPayload(std::string_view payload, std::size_t maxPackets) {
  std::vector<EioPacket> out;
  std::size_t i = 0;
  // An empty payload is an error; "0:" is the smallest valid one.
  if (payload.empty()) return std::nullopt;
  while (i < payload.size()) {
    const std::size_t colon = payload.find(':', i);
    if (colon == std::string_view::npos) return std::nullopt;
    const auto n = parseLength(payload.substr(i, colon - i));
    if (!n) return std::nullopt;
    // Walk n UTF-16 units; a character outside the BMP counts two and cannot be split.
    std::size_t j = colon + 1, units = 0;
    while (units < *n) {
      if (j >= payload.size()) return std::nullopt;
      const std::size_t len = validSequence(payload, j);
      if (len == 0) return std::nullopt;
      units += len == 4 ? 2 : 1;
      j += len;
    }
    // The count overshoots when the last character is a pair: n=1 followed by a 4-byte character
    // gives units 2 and fails.
    if (units != *n) return std::nullopt;
    // Zero-length entries are skipped, so "0:" decodes to an empty list.
    if (*n > 0) {
      auto p = decodeTextPacket(payload.substr(colon + 1, j - colon - 1));
      if (!p) return std::nullopt;
      // The limit is checked before each push, so one packet too many fails the whole payload
      // instead of truncating it.
      if (out.size() == maxPackets) return std::nullopt;
      out.push_back(std::move(*p));
    }
    i = j;
  }
  return out;
}

std::optional<std::vector<EioPacket>> decodeBinaryPayload(std::string_view payload, std::size_t maxPackets) {
  std::vector<EioPacket> out;
  std::size_t i = 0;
  if (payload.empty()) return std::nullopt;
  while (i < payload.size()) {
    const auto kind = static_cast<unsigned char>(payload[i]);
    // The kind byte must be 0 (text) or 1 (binary).
    if (kind > 1) return std::nullopt;
    std::string digits;
    std::size_t j = i + 1;
    for (; j < payload.size() && static_cast<unsigned char>(payload[j]) != 0xFF; ++j) {
      const auto d = static_cast<unsigned char>(payload[j]);
      // Digit bytes are the values 0 to 9, and an eleventh digit fails before parseLength.
      if (d > 9 || digits.size() == kMaxLengthDigits) return std::nullopt;
      digits += static_cast<char>('0' + d);
    }
    // Reached the end without a 0xFF terminator.
    if (j >= payload.size()) return std::nullopt;
    const auto n = parseLength(digits);
    // Comparing with the bytes left after the 0xFF keeps j + 1 + n from running past the payload.
    if (!n || *n > payload.size() - j - 1) return std::nullopt;
    const std::string_view body = payload.substr(j + 1, *n);
    std::optional<EioPacket> p;
    if (kind == 0) {
      // Text bodies must be valid UTF-8, even though their length here is in bytes.
      if (!utf16Length(body)) return std::nullopt;
      p = decodeTextPacket(body);
    } else {
      p = decodeBinaryPacket(body);
      // A binary body must be a message packet.
      if (p && p->type != EioType::Message) return std::nullopt;
    }
    if (!p || out.size() == maxPackets) return std::nullopt;
    out.push_back(std::move(*p));
    i = j + 1 + *n;
  }
  return out;
}

bool isJsonpIndex(std::string_view j) {
  // One to nine digits, so the value spliced into the script can only be a number below 10^9.
  if (j.empty() || j.size() > 9) return false;
  for (char c : j) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Builds ___eio[j]("...") with the payload escaped as a script string literal. Quotes, backslashes
// and control characters are escaped, and bytes of 0x80 and above pass through as UTF-8, except
// U+2028 and U+2029.
std::string jsonpWrap(std::string_view j, std::string_view payload) {
  std::string out = "___eio[";
  out += j;
  out += "](\"";
  static const char* const kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto c = static_cast<unsigned char>(payload[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (c == 0xE2 && i + 2 < payload.size() && static_cast<unsigned char>(payload[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(payload[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(payload[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end a line in older script parsers.
          out += static_cast<unsigned char>(payload[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes already replaced by the escape.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\");";
  return out;
}

std::optional<std::string> jsonpPayload(std::string_view formBody) {
  std::optional<std::string> d;
  // The first field named d is the payload, and any later ones are ignored.
  for (auto& [name, value] : http::parseQuery(formBody)) {
    if (name == "d") {
      d = std::move(value);
      break;
    }
  }
  if (!d) return std::nullopt;
  // The client writes a newline as "\n" and an escaped newline "\n" as "\\n": undo both.
  std::string once;
  const std::string& s = *d;
  for (std::size_t i = 0; i < s.size();) {
    // The first pass keeps each backslash-backslash-n whole, so its trailing \n is not mistaken
    // for a newline, and turns each lone backslash-n into a newline. The second pass turns each
    // kept backslash-backslash-n into backslash-n. For example, a\nb\\nc becomes a, newline, b,
    // backslash, n, c.
    if (s.compare(i, 3, "\\\\n") == 0) {
      once.append(s, i, 3);
      i += 3;
    } else if (s.compare(i, 2, "\\n") == 0) {
      once += '\n';
      i += 2;
    } else {
      once += s[i++];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < once.size();) {
    if (once.compare(i, 3, "\\\\n") == 0) {
      out += "\\n";
      i += 3;
    } else {
      out += once[i++];
    }
  }
  return out;
}

std::string encodeSio(const SioPacket& p) {
  // The type digit comes first. Binary types then add "count-", a namespace other than "/" adds
  // "nsp,", and then come the optional ack id and the JSON data.
  std::string out(1, static_cast<char>('0' + static_cast<int>(p.type)));
  if (p.type == SioType::BinaryEvent || p.type == SioType::BinaryAck) {
    out += std::to_string(p.attachments);
    out += '-';
  }
  if (p.nsp != "/") {
    out += p.nsp;
    out += ',';
  }
  if (p.id) out += std::to_string(*p.id);
  // With the replace handler, dump turns invalid UTF-8 in strings into U+FFFD instead of throwing.
  if (!p.data.is_null()) out += p.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

std::optional<SioPacket> decodeSio(std::string_view s, std::size_t maxAttachments) {
  // Only types 0 to 6 are accepted.
  if (s.empty() || s[0] < '0' || s[0] > '6') return std::nullopt;
  SioPacket p;
  p.type = static_cast<SioType>(s[0] - '0');
  std::size_t i = 1;
  if (p.type == SioType::BinaryEvent || p.type == SioType::BinaryAck) {
    const std::size_t dash = s.find('-', i);
    if (dash == std::string_view::npos) return std::nullopt;
    const auto n = parseLength(s.substr(i, dash - i));
    // A count above maxAttachments fails, so a header cannot announce more binaries than the
    // caller allows.
    if (!n || *n > maxAttachments) return std::nullopt;
    p.attachments = *n;
    i = dash + 1;
  }
  // A namespace starts with '/' and runs to the comma, or to the end when there is none. For
  // example, "2/chat,["msg"]" gives nsp "/chat".
  if (i < s.size() && s[i] == '/') {
    const std::size_t comma = s.find(',', i);
    const std::size_t end = comma == std::string_view::npos ? s.size() : comma;
    p.nsp = std::string(s.substr(i, end - i));
    i = comma == std::string_view::npos ? s.size() : comma + 1;
  }
  std::size_t digits = i;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits > i) {
    // At most 15 digits keeps the id below 10^15, under 2^53.
    if (digits - i > 15) return std::nullopt;  // beyond the client's safe integers
    std::uint64_t id = 0;
    // This parse cannot fail, because the range holds 1 to 15 digits that were checked above.
    std::from_chars(s.data() + i, s.data() + digits, id);
    p.id = id;
    i = digits;
  }
  if (i < s.size()) {
    // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
    p.data = nlohmann::json::parse(s.substr(i), nullptr, false);
    if (p.data.is_discarded()) return std::nullopt;
    const bool needsArray = p.type == SioType::Event || p.type == SioType::Ack || p.type == SioType::BinaryEvent ||
                            p.type == SioType::BinaryAck;
    if (needsArray && !p.data.is_array()) return std::nullopt;
  } else if (p.type == SioType::Event || p.type == SioType::BinaryEvent) {
    return std::nullopt;  // an event names itself
  }
  if (p.type == SioType::Event || p.type == SioType::BinaryEvent) {
    // The event name is the first array element and must be a string.
    if (p.data.empty() || !p.data[0].is_string()) return std::nullopt;
  }
  return p;
}

// Succeeds only when the count matches, every placeholder resolves and every attachment is
// referenced at least once. attachments then drops to 0, so the packet no longer waits for
// binaries. When it returns false, p.data may already be partly rewritten.
bool attachBinaries(SioPacket& p, const std::vector<std::string>& attachments) {
  if (attachments.size() != p.attachments) return false;
  std::vector<bool> used(attachments.size(), false);
  if (!replacePlaceholders(p.data, attachments, used)) return false;
  for (bool u : used) {
    if (!u) return false;
  }
  p.attachments = 0;
  return true;
}

}  // namespace qor::sio
