#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
  // gtest prints the case name on failure instead of the raw bytes, some of which are unprintable.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class JsonString : public testing::TestWithParam<Case> {};

TEST_P(JsonString, Escapes) {
  std::string got;
  qor::json::appendString(got, GetParam().in);
  EXPECT_EQ(got, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(Case{"empty", "", R"("")"},
                    Case{"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
                    Case{"controls", std::string("a\nb\rc\td\\e\x01\x1f", 11), R"("a\nb\rc\td\\e\u0001\u001f")"},
                    Case{"nul", std::string("a\0b", 3), R"("a\u0000b")"}, Case{"chinese", "读卡成功", "\"读卡成功\""},
                    Case{"astral", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                    Case{"lineSeparators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
                    Case{"loneByte", "a\xFFz", R"("a\ufffdz")"}, Case{"truncated", "\xE8\xAF", R"("\ufffd\ufffd")"},
                    Case{"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
                    Case{"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                    Case{"aboveMax", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
                    Case{"del", "\x7f", "\"\x7f\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Three {
  std::string A, B, C;
  template <typename F>
  void forEachField(F&& f) const {
    // The comma operator runs the calls left to right, and encode writes the fields in that order
    // rather than sorting them.
    f("zeta", A), f("alpha", B), f("Mid", C);
  }
};

TEST(JsonEncode, KeepsFieldOrderAndWritesEmptyFields) {
  EXPECT_EQ(qor::json::encode(Three{"1", "", "<"}), R"({"zeta":"1","alpha":"","Mid":"\u003c"})");
}

}  // namespace
