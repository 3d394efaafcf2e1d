// The wire formats against what the socket.io 2.x client writes and reads.
#include <gtest/gtest.h>

#include "platform/socketio/codec.h"

namespace qor::sio {
namespace {

using P = EioPacket;
// A message packet carrying the socket.io event 2["x"]; in a text payload its length is 7,
// counting the type character 4 and the 6 data characters.
const P kText{EioType::Message, false, "2[\"x\"]"};

// Builds a byte string from ints so that bytes such as 0 and 0xFF can be written in place; each
// int is narrowed to a char.
std::string bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Lengths are counted in UTF-16 code units, as the JavaScript client counts them, and malformed
// UTF-8 yields no length at all.
TEST(EngineText, LengthsCountUtf16Units) {
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("打开端口错误"), 6u);      // 18 bytes
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);  // U+1F600: a surrogate pair
  EXPECT_FALSE(utf16Length("\xC0\x80"));           // overlong
  EXPECT_FALSE(utf16Length("\xED\xA0\x80"));       // a surrogate on its own
  EXPECT_FALSE(utf16Length("\xE6\x89"));           // cut short

  // Each entry is the length, a colon, the type digit and the data, and the length counts the type
  // digit, so an empty list still gives "0:".
  EXPECT_EQ(encodeTextPayload({kText}), "7:42[\"x\"]");
  EXPECT_EQ(encodeTextPayload({}), "0:");
  EXPECT_EQ(encodeTextPayload({{EioType::Message, false, R"(2["error message","打开端口错误"])"}}),
            R"(28:42["error message","打开端口错误"])");
  // The emoji is 2 units and the ping's type digit 1 more, giving 3; the noop has no data, giving
  // 1.
  EXPECT_EQ(encodeTextPayload({{EioType::Ping, false, "\xF0\x9F\x98\x80"}, {EioType::Noop, false, ""}}),
            "3:2\xF0\x9F\x98\x80"
            "1:6");
  // A binary packet is written as "b", its type and the base64 of its bytes: 1, 2, 3 become AQID,
  // so b4AQID is 6 units.
  EXPECT_EQ(encodeTextPayload({{EioType::Message, true, bin({1, 2, 3})}}), "6:b4AQID");
}

struct PayloadCase {
  const char* name;
  std::string payload;
  std::optional<std::vector<P>> packets;  // nothing: malformed
};
// Names a failing case in gtest's output instead of printing its raw bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class TextPayload : public ::testing::TestWithParam<PayloadCase> {};
TEST_P(TextPayload, Decodes) { EXPECT_EQ(decodeTextPayload(GetParam().payload), GetParam().packets); }
// "4打开端" is 10 bytes but 4 units, so the case that gives 10 is rejected, and an entry of length 0
// yields no packet.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextPayload,
    ::testing::Values(
        PayloadCase{"two", "1:21:3", std::vector<P>{{EioType::Ping, false, ""}, {EioType::Pong, false, ""}}},
        PayloadCase{"chinese", "4:4打开端", std::vector<P>{{EioType::Message, false, "打开端"}}},
        PayloadCase{"outside the BMP", "3:4\xF0\x9F\x98\x80",
                    std::vector<P>{{EioType::Message, false, "\xF0\x9F\x98\x80"}}},
        PayloadCase{"base64 binary", "6:b4AQID", std::vector<P>{{EioType::Message, true, bin({1, 2, 3})}}},
        PayloadCase{"empty packet skipped", "0:1:2", std::vector<P>{{EioType::Ping, false, ""}}},
        PayloadCase{"byte count instead of units", "10:4打开端", std::nullopt},
        PayloadCase{"splits a surrogate pair", "2:4\xF0\x9F\x98\x80", std::nullopt},
        PayloadCase{"too short", "5:4ab", std::nullopt}, PayloadCase{"no colon", "12", std::nullopt},
        PayloadCase{"no length", ":4a", std::nullopt}, PayloadCase{"not a number", "x:4", std::nullopt},
        PayloadCase{"huge length", "99999999999:4", std::nullopt}, PayloadCase{"unknown type", "1:9", std::nullopt},
        PayloadCase{"bad base64", "4:b4A!", std::nullopt}, PayloadCase{"invalid UTF-8", "2:4\xFF", std::nullopt},
        PayloadCase{"empty", "", std::nullopt}));

// Unlike the text form, lengths here count bytes: "4打" is the type byte and 3 UTF-8 bytes, written
// as the digit 4 before the 255.
TEST(EngineBinary, PayloadFramingBothWays) {
  const std::vector<P> packets{
      {EioType::Message, false, "0"}, {EioType::Message, true, bin({0xFF, 0})}, {EioType::Message, false, "打"}};
  const std::string wire = encodeBinaryPayload(packets);
  // text "40": 0, length 2, 255, "40"; binary: 1, length 3, 255, type 4 and the bytes.
  EXPECT_EQ(wire, bin({0, 2, 255}) + "40" + bin({1, 3, 255, 4, 0xFF, 0}) + bin({0, 4, 255}) + "4打");
  EXPECT_EQ(decodeBinaryPayload(wire), packets);

  // Rejected: an unknown kind byte, a length with no 255 after it, lengths past the end, invalid
  // UTF-8 in a text packet, and an empty input.
  for (const std::string& bad :
       {bin({2, 1, 255}) + "4", bin({0, 1}) + "4", bin({0, 5, 255}) + "4", bin({0, 10, 255}) + "4", bin({1, 1, 255, 2}),
        bin({0, 1, 255}) + "\xFF", std::string()}) {
    EXPECT_FALSE(decodeBinaryPayload(bad)) << testing::PrintToString(bad);
  }
  // A websocket binary frame is the type byte, here 4 for a message, followed by the raw bytes,
  // with no base64.
  EXPECT_EQ(decodeBinaryPacket(bin({4, 7})), (P{EioType::Message, true, bin({7})}));
  EXPECT_EQ(encodePacket({EioType::Message, true, bin({7})}, true), bin({4, 7}));
}

TEST(Jsonp, WrapsEscapesAndReadsForms) {
  EXPECT_EQ(jsonpWrap("3", "7:42[\"x\"]"), R"(___eio[3]("7:42[\"x\"]");)");
  // U+2028 and U+2029 are escaped along with control characters, because JavaScript reads them as
  // line ends inside a string literal.
  EXPECT_EQ(jsonpWrap("0", "a\\b\n\r\t\x01\xE2\x80\xA8\xE2\x80\xA9打"),
            "___eio[0](\"a\\\\b\\n\\r\\t\\u0001\\u2028\\u2029打\");");
  for (const char* j : {"0", "12", "123456789"}) EXPECT_TRUE(isJsonpIndex(j)) << j;
  // Only plain decimal digits are accepted, at most 9 of them, so "1234567890" is refused.
  for (const char* j : {"", "1a", "-1", "1.5", "0x1", "1234567890", "alert(1)"}) EXPECT_FALSE(isJsonpIndex(j)) << j;

  EXPECT_EQ(jsonpPayload("d=7%3A42%5B%22x%22%5D"), "7:42[\"x\"]");
  EXPECT_EQ(jsonpPayload("x=1&d=a+b"), "a b");
  // A newline comes as "\n"; a written "\n" (backslash, n) as "\\n".
  EXPECT_EQ(jsonpPayload("d=a%5Cnb"), "a\nb");
  EXPECT_EQ(jsonpPayload("d=a%5C%5Cnb"), "a\\nb");
  // A form with no d field, or with a broken % escape, gives no payload.
  EXPECT_FALSE(jsonpPayload("x=1"));
  EXPECT_FALSE(jsonpPayload("d=%zz"));
  EXPECT_FALSE(jsonpPayload("d=%4"));
}

// A packet is read as its type digit, an optional namespace ending in a comma (otherwise "/"), an
// optional numeric ack id and then JSON data.
TEST(SocketIo, DecodesPacketsAndRejectsMalformedOnes) {
  auto p = decodeSio(R"(2["startRead","x"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, SioType::Event);
  EXPECT_EQ(p->nsp, "/");
  EXPECT_FALSE(p->id);
  EXPECT_EQ(p->data, nlohmann::json::parse(R"(["startRead","x"])"));

  p = decodeSio(R"(20["isReading",""])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 0u);
  p = decodeSio(R"(2/chat,17["a"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nsp, "/chat");
  EXPECT_EQ(p->id, 17u);
  p = decodeSio("0");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, SioType::Connect);
  EXPECT_TRUE(decodeSio("1"));

  // Type 5 with "2-" declares two attachments; each placeholder is replaced by the attachment at
  // its num, however deeply it is nested.
  p = decodeSio(R"(52-["up",{"_placeholder":true,"num":1},[{"_placeholder":true,"num":0}]])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->attachments, 2u);
  ASSERT_TRUE(attachBinaries(*p, {"A", "BC"}));
  EXPECT_EQ(p->data[1], nlohmann::json::binary({'B', 'C'}));
  EXPECT_EQ(p->data[2][0], nlohmann::json::binary({'A'}));

  auto q = decodeSio(R"(51-["up",{"_placeholder":true,"num":1}])");
  ASSERT_TRUE(q);
  EXPECT_FALSE(attachBinaries(*q, {"A"}));       // no attachment 1
  EXPECT_FALSE(attachBinaries(*q, {"A", "B"}));  // count differs

  for (const char* bad : {"", "7", "2", "2{}", "2[1]", "2[]", "2[\"a\"", "5x-[\"a\"]", "5[\"a\"]", "599-[\"a\"]",
                          "21234567890123456[\"a\"]", "3{}"}) {
    EXPECT_FALSE(decodeSio(bad)) << bad;
  }
}

TEST(SocketIo, EncodesEventsAndAcknowledgements) {
  // The default namespace is left out, and a Connect packet with null data is just its type digit.
  EXPECT_EQ(encodeSio({SioType::Connect, "/", std::nullopt, nullptr, 0}), "0");
  EXPECT_EQ(encodeSio({SioType::Ack, "/", 0, nlohmann::json::array({true}), 0}), "30[true]");
  EXPECT_EQ(encodeSio({SioType::Event, "/", std::nullopt, nlohmann::json::array({"card message", "eyJ9"}), 0}),
            R"(2["card message","eyJ9"])");
  EXPECT_EQ(encodeSio({SioType::Error, "/x", std::nullopt, "Invalid namespace", 0}), R"(4/x,"Invalid namespace")");
}

}  // namespace
}  // namespace qor::sio
