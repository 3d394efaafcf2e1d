// Wire formats of engine.io revision 3 and socket.io revision 4: packets, the long-polling
// payloads (text framing with UTF-16 lengths, the binary framing of XHR2 clients, JSONP), and the
// socket.io packets with binary attachments. Pure functions over bytes: the server and the fuzz
// target share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::sio {

// ---- engine.io ---------------------------------------------------------------------------------

enum class EioType : std::uint8_t { Open = 0, Close, Ping, Pong, Message, Upgrade, Noop };

struct EioPacket {
  EioType type = EioType::Message;
  bool binary = false;  // data are raw bytes (only messages)
  std::string data;     // UTF-8 text, or the bytes of a binary message

  bool operator==(const EioPacket&) const = default;
};

// UTF-16 code units of a UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16Length(std::string_view utf8);

// One packet as a websocket frame carries it: text "<type><data>"; binary: the type byte 4 and
// the bytes (sendBinary false: "b4" and the base64 of the bytes, as polling clients without
// binary support read it).
std::string encodePacket(const EioPacket& p, bool sendBinary);
// A text frame ("b4..." allowed) or a binary frame; nothing when malformed.
std::optional<EioPacket> decodeTextPacket(std::string_view text);
std::optional<EioPacket> decodeBinaryPacket(std::string_view bytes);

// "<length>:<packet>" for each packet, the length in UTF-16 code units; binary packets as "b4"
// base64. An empty list gives "0:", as clients expect of an empty poll.
std::string encodeTextPayload(const std::vector<EioPacket>& packets);
// The XHR2 framing: per packet 0 (text) or 1 (binary), the decimal digits of the length as byte
// values, 255, then the UTF-8 text or the type byte 4 and the bytes.
std::string encodeBinaryPayload(const std::vector<EioPacket>& packets);
// Nothing when malformed or when it holds more than maxPackets packets.
std::optional<std::vector<EioPacket>> decodeTextPayload(std::string_view payload, std::size_t maxPackets = 1000);
std::optional<std::vector<EioPacket>> decodeBinaryPayload(std::string_view payload, std::size_t maxPackets = 1000);

// JSONP: a usable "j" is 1 to 9 decimal digits.
bool isJsonpIndex(std::string_view j);
// ___eio[j]("payload"); with the payload as a script string literal (quotes, backslashes,
// control characters, U+2028 and U+2029 escaped).
std::string jsonpWrap(std::string_view j, std::string_view payload);
// The payload of a JSONP POST body "d=<form-encoded payload>", split and decoded as the router
// reads a form, with the client's newline escaping undone; nothing without a well-formed field d.
std::optional<std::string> jsonpPayload(std::string_view formBody);

// ---- socket.io ---------------------------------------------------------------------------------

enum class SioType : std::uint8_t { Connect = 0, Disconnect, Event, Ack, Error, BinaryEvent, BinaryAck };

struct SioPacket {
  SioType type = SioType::Event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;  // acknowledgement id
  nlohmann::json data;              // null when absent; attachments become json binary values
  std::size_t attachments = 0;      // binary packets still to come (BinaryEvent, BinaryAck)
};

// Text of a packet without binary parts ("42[...]" minus the engine's "4").
std::string encodeSio(const SioPacket& p);
// Nothing when malformed (unknown type, bad namespace, id or JSON, more than maxAttachments).
std::optional<SioPacket> decodeSio(std::string_view text, std::size_t maxAttachments = 16);
// Puts the attachments in place of their placeholders {"_placeholder":true,"num":n}; false when
// a placeholder names no attachment or the count does not match.
bool attachBinaries(SioPacket& p, const std::vector<std::string>& attachments);

}  // namespace qor::sio
