/*
 * Checks the INI Config from end to end: value lookup and unfolding over many small texts, the
 * errors of lines that cannot be parsed, and the typed getters. It also covers section and option
 * bookkeeping, the written form, a round trip through a file, and merging.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cmake/tests/TempFolder.h"
#include "service/config/config.h"

namespace {

using qor::config::Config;
using qor::config::Error;

// One parameterised reading case: the text to read, where to look, and what String should give
// back.
struct ReadCase {
  const char* name;
  std::string text;
  const char* section;
  const char* option;
  std::string value;  // expected String result
  std::string error;  // expected String error text
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class Reading : public testing::TestWithParam<ReadCase> {};

// Every case must read without error; only String's result and error are compared.
TEST_P(Reading, GivesTheValue) {
  const ReadCase& t = GetParam();
  Config c = Config::NewDefault();
  // On failure the text is read a second time, into the same Config, only to show the error.
  ASSERT_FALSE(c.read(t.text)) << c.read(t.text).text();
  const auto [value, err] = c.String(t.section, t.option);
  EXPECT_EQ(value, t.value);
  EXPECT_EQ(err.text(), t.error);
}

// The expected errors show both spellings: unfolding says "Option not found", while a plain
// missing option gives "option not found".
INSTANTIATE_TEST_SUITE_P(
    Cases, Reading,
    testing::Values(
        ReadCase{"bomBeforeSection", "\xEF\xBB\xBF[Ports]\r\nwebapiPort: 8989\r\n", "Ports", "webapiPort", "8989", ""},
        ReadCase{"equalsAndColon", "[a]\nx = 1\ny:2=3\n", "a", "y", "2=3", ""},
        ReadCase{"commentAfterBlank", "[a]\nx = v ; note\n", "a", "x", "v", ""},
        ReadCase{"commentAfterTab", "[a]\nx = v\t# note\n", "a", "x", "v", ""},
        ReadCase{"semicolonInsideValue", "[a]\nx = a;b#c\n", "a", "x", "a;b#c", ""},
        ReadCase{"commentLines", "# c\n; c\n[a]\n  # indented comment\nx=1\n", "a", "x", "1", ""},
        ReadCase{"defaultBeforeSections", "shared=s\n[a]\nx=1\n[b]\n", "b", "shared", "s", ""},
        ReadCase{"sectionOverridesDefault", "shared=s\n[a]\nshared=own\n", "a", "shared", "own", ""},
        ReadCase{"missingSectionUsesDefault", "shared=s\n", "nowhere", "shared", "s", ""},
        ReadCase{"continuation", "[a]\nx = first\n  second\n\tthird\n", "a", "x", "first\nsecond\nthird", ""},
        ReadCase{"sectionNameTrimmed", "[  b c ]\nx=1\n", "b c", "x", "1", ""},
        ReadCase{"lastSettingWins", "[a]\nx=1\nx=2\n", "a", "x", "2", ""},
        ReadCase{"reference", "[a]\nhost=h\nurl=http://%(host)s:%(port)s/\nport=1\n", "a", "url", "http://h:1/", ""},
        ReadCase{"referenceToDefault", "root=/r\n[a]\np=%(root)s/x\n", "a", "p", "/r/x", ""},
        ReadCase{"nestedReference", "[a]\nx=%(y)s\ny=%(z)s!\nz=end\n", "a", "x", "end!", ""},
        ReadCase{"undefinedReference", "[a]\nx=%(nope)s\n", "a", "x", "", "Option not found: nope"},
        ReadCase{"emptyReference", "[a]\nx=%(e)s\ne=\n", "a", "x", "", "Option not found: e"},
        ReadCase{"cycle", "[a]\nx=%(y)s\ny=%(x)s\n", "a", "x", "",
                 "Possible cycle while unfolding variables: max depth of 200 reached"},
        ReadCase{"notAReference", "[a]\nx=%(a b)s %()s\n", "a", "x", "%(a b)s %()s", ""},
        ReadCase{"environment", "[a]\nx=${QOR_INI_TEST}/Qoravint\n", "a", "x", "C:\\Users\\u/Qoravint", ""},
        ReadCase{"unsetEnvironment", "[a]\nx=${QOR_INI_UNSET}\n", "a", "x", "", "Option not found: QOR_INI_UNSET"},
        ReadCase{"missingOption", "[a]\n", "a", "x", "", "option not found: x"},
        // The longest line, 65,536 bytes; its CR does not count.
        ReadCase{"longestLineWithCrLf", "[a]\r\nx=" + std::string(65534, 'v') + "\r\n", "a", "x",
                 std::string(65534, 'v'), ""}));

// A text that read must reject, with the exact error text it should give.
struct BadCase {
  const char* name;
  std::string text;
  std::string error;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadLines : public testing::TestWithParam<BadCase> {};

TEST_P(BadLines, AreReported) {
  Config c = Config::NewDefault();
  EXPECT_EQ(c.read(GetParam().text).text(), GetParam().error);
}

// In indentedWithoutOption, the line right after a header has no option to continue, and being
// indented it cannot be a setting either.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLines,
    testing::Values(BadCase{"noSeparator", "[a]\njustwords\n", "could not parse line: justwords"},
                    BadCase{"separatorFirst", "[a]\n=v\n", "could not parse line: =v"},
                    BadCase{"indentedBeforeAnySection", "x=1\n  more\n", "could not parse line:   more"},
                    BadCase{"indentedWithoutOption", "[a]\n  y=1\n", "could not parse line:   y=1"},
                    BadCase{"overlongLine", "[a]\nx=" + std::string(70000, 'v') + "\n", "line too long"},
                    BadCase{"oneByteTooLong", "[a]\r\nx=" + std::string(65535, 'v') + "\r\n", "line too long"}));

// Bool accepts "Yes" and "off" in any case, Int rejects "4x", and "maybe" is no bool.
TEST(Config, TypedValues) {
  Config c = Config::NewDefault();
  ASSERT_FALSE(c.read("[a]\nb1=Yes\nb2=off\nb3=maybe\ni=-42\nf=0.6\nbad=4x\n"));
  EXPECT_EQ(c.Bool("a", "b1"), std::make_pair(true, Error()));
  EXPECT_EQ(c.Bool("a", "b2"), std::make_pair(false, Error()));
  EXPECT_EQ(c.Bool("a", "b3").second.text(), "could not parse bool value: maybe");
  EXPECT_EQ(c.Int("a", "i").first, -42);
  EXPECT_TRUE(c.Int("a", "bad").second);
  EXPECT_DOUBLE_EQ(c.Float("a", "f").first, 0.6);
}

TEST(Config, SectionsAndOptions) {
  Config c = Config::NewDefault();
  // Neither an empty name nor the existing DEFAULT makes a new section.
  EXPECT_FALSE(c.AddSection(""));
  EXPECT_FALSE(c.AddSection("DEFAULT"));
  EXPECT_TRUE(c.AddSection("b"));
  EXPECT_TRUE(c.AddOption("a", "x", "1"));  // creates a
  EXPECT_FALSE(c.AddOption("a", "x", "2"));
  EXPECT_TRUE(c.AddOption("", "d", "0"));  // DEFAULT
  // DEFAULT comes first from NewDefault, then b from AddSection, then a, which AddOption made.
  EXPECT_EQ(c.Sections(), (std::vector<std::string>{"DEFAULT", "b", "a"}));
  // d lives only in DEFAULT: it is found through b, but not through the missing zz.
  EXPECT_TRUE(c.HasOption("b", "d"));
  EXPECT_FALSE(c.HasOption("zz", "d"));
  // Options merges DEFAULT's names with the section's and sorts them; SectionOptions keeps only
  // the section's own.
  EXPECT_EQ(c.Options("a").first, (std::vector<std::string>{"d", "x"}));
  EXPECT_EQ(c.SectionOptions("a").first, (std::vector<std::string>{"x"}));
  EXPECT_EQ(c.Options("zz").second.text(), "section not found: zz");
  EXPECT_TRUE(c.RemoveOption("a", "x"));
  EXPECT_FALSE(c.RemoveOption("zz", "x"));
  EXPECT_FALSE(c.RemoveSection("DEFAULT"));
  EXPECT_TRUE(c.RemoveSection("b"));
  EXPECT_FALSE(c.HasSection("b"));
  // These comment and separator choices are expected to be refused with invalid_argument.
  EXPECT_THROW(Config::New("// ", ":", false, false), std::invalid_argument);
  EXPECT_THROW(Config::New("# ", "-", false, false), std::invalid_argument);
}

TEST(Config, WritesSectionsByCreationAndOptionsByLastSetting) {
  EXPECT_EQ(Config::NewDefault().write(""), "\r\n");

  // The expected text shows names and values joined by " = " and every header line commented.
  Config c = Config::New("; ", "=", true, true);
  c.AddOption("s", "a", "1");
  c.AddOption("s", "b", "2");
  c.AddOption("s", "a", "3");  // moves to the end
  c.AddOption("", "d", "x");
  // DEFAULT is written first because it was created first, and the re-set a follows b.
  EXPECT_EQ(c.write("one\r\n\r\ntwo"),
            "; one\r\n; \r\n; two\r\n\r\n[DEFAULT]\r\nd = x\r\n\r\n[s]\r\nb = 2\r\na = 3\r\n\r\n");
}

// Writes through WriteFile, reads the file back with ReadDefault, and compares the sections, a
// value holding "=" and ":", and the rewritten text.
TEST(Config, RoundTripThroughAFile) {
  const qor::testsupport::TempFolder folder("qor_config_roundtrip");
  const auto path = folder / "config.ini";
  Config c = Config::NewDefault();
  c.AddSection("Ports");
  c.AddOption("Ports", "webapiPort", "8989");
  c.AddOption("Ports", "note", "a=b: c");
  c.AddOption("Access", "LocalhostOnly", "true");
  ASSERT_FALSE(
      c.WriteFile(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, "header line\r\n"));

  auto [back, err] = qor::config::ReadDefault(path);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back->Sections(), c.Sections());
  // Only the first "=" or ":" on the line splits, so the value keeps its own.
  EXPECT_EQ(back->String("Ports", "note").first, "a=b: c");
  EXPECT_EQ(back->String("Access", "LocalhostOnly").first, "true");
  EXPECT_EQ(back->write("header line\r\n"), c.write("header line\r\n"));
  std::filesystem::remove(path);

  // With the file gone, ReadDefault reports the open error and returns no Config.
  EXPECT_TRUE(qor::config::ReadDefault(path).second);
  EXPECT_FALSE(qor::config::ReadDefault(path).first);
}

TEST(Config, MergeAddsEveryOption) {
  Config a = Config::NewDefault(), b = Config::NewDefault();
  a.AddOption("s", "x", "1");
  b.AddOption("s", "x", "2");
  b.AddOption("t", "y", "3");
  // b's values overwrite a's and its new section is added; a null source is expected to change
  // nothing.
  a.Merge(&b);
  a.Merge(nullptr);
  EXPECT_EQ(a.String("s", "x").first, "2");
  EXPECT_EQ(a.String("t", "y").first, "3");
}

}  // namespace

// The environment the reference cases read.
static const bool kEnv = [] {
  // Set when this file's statics are initialised, so the environment case sees this value and the
  // unset case is sure to find nothing.
  setenv("QOR_INI_TEST", "C:\\Users\\u", 1);
  unsetenv("QOR_INI_UNSET");
  return true;
}();
