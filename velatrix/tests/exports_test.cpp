/*
 * Drives the LIVESCAN_ exports against a simulated scanner bus and checks every result code and
 * every delivered byte. Expected images come from the reference steps in Reference.h, so a capture
 * is compared with smoothing, adjustment and BMP packing written out independently. One table runs
 * every export in seven library states; the other tests follow a host's call sequence, blank-image
 * detection, the capture flag, transfer faults, settings, texts, the description, failed Init, the
 * indicator packets, a worked fixture, the ordering of exchanges around an image transfer, and hot
 * plug. Tests that wait on the background monitor poll with eventually rather than sleeping,
 * except where they must show that nothing happens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Reference.h"
#include "SimFixture.h"
#include "platform/charset/charset.h"
#include "velatrix/Discovery.h"
#include "velatrix/Image.h"

namespace {

using namespace velatrix_test;
using qor::velatrix::RunningMonitors;

// 256 x 360 one-byte pixels: 92,160.
constexpr std::size_t kRaw = 92160;
// The raw image plus 1,078 bytes ahead of it (54 of headers, 1,024 of palette): 93,238.
constexpr std::size_t kBmp = 93238;

// The image that the library must deliver for a scanner image with the given settings, by the
// test's own reference steps.
Bytes processed(Bytes img, int brightness = 125, int contrast = 95) {
  // The twelve 0xFD bytes go in before smoothing, so as neighbours brighter than 235 they count as
  // the centre; they are written again after the adjustment, so the delivered image always begins
  // with them. The defaults 125 and 95 are the settings Init leaves.
  std::fill_n(img.begin(), 12, 0xFD);
  referenceSmooth(img, 256, 360);
  referenceAdjust(img, brightness, contrast);
  std::fill_n(img.begin(), 12, 0xFD);
  return img;
}

Bytes processedBmp(const Bytes& img, int brightness, int contrast) {
  return referenceBmp(processed(img, brightness, contrast), 256, 360);
}

// A synthetic print: slanted ridges of many grey values.
Bytes ridges() {
  Bytes img(kRaw);
  for (int y = 0; y < 360; ++y) {
    // Grey values 40 to 220 in steps of 12; the pattern repeats every 16 columns and moves two
    // columns per row.
    for (int x = 0; x < 256; ++x) img[y * 256 + x] = static_cast<std::uint8_t>(40 + ((x + 2 * y) % 16) * 12);
  }
  return img;
}

// Reads UTF-16LE units from byte 1 of a description buffer, stopping at the first zero unit or at
// the last full pair.
std::u16string descText(const std::vector<char>& desc) {
  std::u16string s;
  for (std::size_t i = 1; i + 1 < desc.size(); i += 2) {
    const char16_t u =
        static_cast<char16_t>(static_cast<std::uint8_t>(desc[i]) | static_cast<std::uint8_t>(desc[i + 1]) << 8);
    if (!u) break;
    s += u;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Every export in each state: one table.

// Columns: not initialised; initialised (channel 0); a channel outside 0-9; an empty channel while
// a scanner is attached; a null pointer or a value out of range; channel 0 after its only scanner
// was unplugged and the monitor counted none; an empty channel while the device list cannot be
// had (count -1).
enum Column {
  kNotInitialised,
  kInitialised,
  kBadChannel,
  kEmptySlot,
  kNullPointer,
  kUnplugged,
  kCountFailed,
  kColumns
};

struct ExportRow {
  const char* name;
  // Calls the export on channel ch; with bad set, with a null pointer (or a value out of range).
  std::function<int(int ch, bool bad)> call;
  int expected[kColumns];
  // Close, EndCapture and Init leave the library in another state, so the table puts the column
  // back after each of them.
  bool changesState = false;  // the column is set up afresh after it
};

// Shared output buffers; image is sized for a BMP, so it also holds a raw image.
int buf[8];
unsigned char image[kBmp];
char desc[1024];
char16_t text[256];

int* p(bool bad) { return bad ? nullptr : buf; }

// Each expected array follows the Column order. ControlLed answers -4 where the others answer -5,
// and GetErrorInfo is asked for the valid code -4, so it succeeds in every state but the
// null-pointer one.
const ExportRow kRows[] = {
    {"BeginCapture", [](int ch, bool) { return LIVESCAN_BeginCapture(ch); }, {-5, 1, -1, -6, 1, -4, -6}},
    {"Close", [](int, bool) { return LIVESCAN_Close(); }, {-5, 1, 1, 1, 1, 1, 1}, true},
    {"ControlLed", [](int ch, bool) { return LIVESCAN_ControlLed(ch, 0, 1, 5); }, {-4, 1, -1, -4, 1, -4, -4}},
    {"EndCapture", [](int ch, bool) { return LIVESCAN_EndCapture(ch); }, {-5, 1, -1, -6, 1, -4, -6}, true},
    {"GetBright", [](int ch, bool bad) { return LIVESCAN_GetBright(ch, p(bad)); }, {-5, 1, -1, -4, -1, -4, -4}},
    {"GetCaptWindow",
     [](int ch, bool bad) { return LIVESCAN_GetCaptWindow(ch, buf, buf + 1, buf + 2, bad ? nullptr : buf + 3); },
     {-5, 1, -1, -4, -1, -4, -4}},
    {"GetChannelCount", [](int, bool) { return LIVESCAN_GetChannelCount(); }, {-5, 1, 1, 1, 1, -4, 1}},
    {"GetContrast", [](int ch, bool bad) { return LIVESCAN_GetContrast(ch, p(bad)); }, {-5, 1, -1, -4, -1, -4, -4}},
    {"GetDesc", [](int, bool bad) { return LIVESCAN_GetDesc(bad ? nullptr : desc); }, {1, 1, 1, 1, -1, -4, 1}},
    {"GetErrorInfo",
     [](int, bool bad) { return LIVESCAN_GetErrorInfo(-4, bad ? nullptr : text); },
     {1, 1, 1, 1, -1, 1, 1}},
    {"GetFPBmpData",
     [](int ch, bool bad) { return LIVESCAN_GetFPBmpData(ch, bad ? nullptr : image); },
     {-5, 1, -1, -6, -1, -4, -6}},
    {"GetFPRawData",
     [](int ch, bool bad) { return LIVESCAN_GetFPRawData(ch, bad ? nullptr : image); },
     {-5, 1, -1, -6, -1, -4, -6}},
    {"GetMaxImageSize",
     [](int ch, bool bad) { return LIVESCAN_GetMaxImageSize(ch, buf, p(bad)); },
     {-5, 1, -1, -4, -1, -4, -4}},
    {"GetVersion", [](int, bool) { return LIVESCAN_GetVersion(); }, {200, 200, 200, 200, 200, 200, 200}},
    {"Init", [](int, bool) { return LIVESCAN_Init(); }, {1, 1, 1, 1, 1, -4, 1}, true},
    {"IsSupportSetup", [](int, bool) { return LIVESCAN_IsSupportSetup(); }, {-5, 0, 0, 0, 0, -4, -4}},
    {"SetBright",
     [](int ch, bool bad) { return LIVESCAN_SetBright(ch, bad ? 256 : 200); },
     {-5, 1, -1, -4, -1, -4, -4}},
    {"SetBufferEmpty",
     [](int, bool bad) { return LIVESCAN_SetBufferEmpty(bad ? nullptr : image, 16); },
     {-5, 1, 1, 1, -1, 1, 1}},
    {"SetCaptWindow",
     [](int ch, bool) { return LIVESCAN_SetCaptWindow(ch, 1, 2, 3, 4); },
     {-5, -3, -3, -3, -3, -4, -3}},
    {"SetContrast",
     [](int ch, bool bad) { return LIVESCAN_SetContrast(ch, bad ? -1 : 0); },
     {-5, 1, -1, -4, -1, -4, -4}},
    {"Setup", [](int, bool) { return LIVESCAN_Setup(); }, {-5, -3, -3, -3, -3, -4, -3}},
};

class ExportTable : public SimTest {
 protected:
  // Brings the library into the state of the column, with a capture begun where it can be.
  void enter(int col) {
    // Starts from a closed library with the capture flag cleared and the device list working; the
    // scanner is plugged once and reused until a column unplugs it.
    LIVESCAN_Close();
    qor::velatrix::CaptureBegun = false;
    bus.setListFails(false);
    if (scanner == 0) scanner = bus.plug(scannerSpec());
    if (col == kNotInitialised) return;
    ASSERT_EQ(LIVESCAN_Init(), 1);
    ASSERT_EQ(LIVESCAN_BeginCapture(0), 1);
    if (col == kUnplugged) {
      bus.unplug(scanner);
      scanner = 0;
      // The monitor notices the unplugging only on a later poll, so this waits until the count
      // reaches -4.
      ASSERT_TRUE(eventually([] { return LIVESCAN_GetChannelCount() == -4; }));
    } else if (col == kCountFailed) {
      bus.setListFails(true);
      ASSERT_TRUE(eventually([] { return qor::velatrix::AttachedCount == -1; }));
    }
  }
  int scanner = 0;
};

TEST_F(ExportTable, EveryExportInEveryState) {
  for (int col = 0; col < kColumns; ++col) {
    // An out-of-range channel is tried at 10, -1 and the largest int; empty channels at 1 and 9,
    // the first and last above the single scanner.
    const std::vector<int> channels = col == kBadChannel    ? std::vector<int>{10, -1, 0x7FFFFFFF}
                                      : col == kEmptySlot   ? std::vector<int>{1, 9}
                                      : col == kCountFailed ? std::vector<int>{1}
                                                            : std::vector<int>{0};
    enter(col);
    for (const auto& row : kRows) {
      for (int ch : channels) {
        EXPECT_EQ(row.call(ch, col == kNullPointer), row.expected[col])
            << row.name << " column " << col << " channel " << ch;
        // Restores the column so the next channel and the next row start from the same state.
        if (row.changesState) enter(col);
      }
    }
  }
  // Leaves the device list readable for TearDown.
  bus.setListFails(false);
}

// ---------------------------------------------------------------------------------------------
// The host's call sequence.

struct Source {
  const char* name;
  std::function<std::optional<Bytes>()> image;
};

// Lets GoogleTest print a Source by its name in failure messages.
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

class HostSequence : public SimTest, public ::testing::WithParamInterface<Source> {};

TEST_P(HostSequence, DeliversTheScannersImage) {
  const auto img = GetParam().image();
  // The real print needs test data on disk; without it only the synthetic case runs.
  if (!img) GTEST_SKIP() << "test images not found under " << QOR_SOURCE_DIR << "/../shared/data";
  const int id = bus.plug(scannerSpec("TRV0042"));
  bus.setImage(id, *img);

  // Every opening request initialises again without closing.
  ASSERT_EQ(LIVESCAN_Init(), 1);
  // A second Init without Close must succeed and must not start a second monitor.
  ASSERT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(RunningMonitors(), 1);
  std::vector<char> d(1024, 0);
  EXPECT_EQ(LIVESCAN_GetDesc(d.data()), 1);
  // Byte 0 carries the scanner type; the text after it ends with the seven characters of the
  // scanner's page 0.
  EXPECT_EQ(d[0], '.');
  EXPECT_EQ(descText(d), u"3164072592017TRV0042,居民身份证指纹采集器,HalvantisTRV900");
  EXPECT_EQ(LIVESCAN_GetChannelCount(), 1);
  int bright = 0, contrast = 0, w = 0, h = 0;
  EXPECT_EQ(LIVESCAN_GetBright(0, &bright), 1);
  EXPECT_EQ(LIVESCAN_GetContrast(0, &contrast), 1);
  EXPECT_EQ(LIVESCAN_GetMaxImageSize(0, &w, &h), 1);
  EXPECT_EQ(bright, 125);
  EXPECT_EQ(contrast, 95);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 360);

  // Two full begin-read-end rounds must both deliver the same processed image.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Bytes raw(kRaw, 0);
    EXPECT_EQ(LIVESCAN_BeginCapture(0), 1);
    EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), 1);
    EXPECT_EQ(LIVESCAN_EndCapture(0), 1);
    EXPECT_EQ(raw, processed(*img));
  }

  // New settings must show in the next BMP: brightness 140 and contrast 110 go through the
  // reference adjustment.
  ASSERT_EQ(LIVESCAN_SetBright(0, 140), 1);
  ASSERT_EQ(LIVESCAN_SetContrast(0, 110), 1);
  Bytes bmp(kBmp, 0);
  EXPECT_EQ(LIVESCAN_BeginCapture(0), 1);
  EXPECT_EQ(LIVESCAN_GetFPBmpData(0, bmp.data()), 1);
  EXPECT_EQ(bmp, processedBmp(*img, 140, 110));

  EXPECT_EQ(LIVESCAN_Close(), 1);
  // After the first Close the library is no longer initialised, so a second Close gives -5.
  EXPECT_EQ(LIVESCAN_Close(), -5);
  EXPECT_EQ(RunningMonitors(), 0);
  EXPECT_EQ(bus.openHandles(), 0);
  const auto log = bus.log(id);
  // At least four indicator entries are needed so the first and the last two checks look at
  // distinct entries.
  ASSERT_GE(log.indicators.size(), 4u);
  EXPECT_EQ(log.indicators[0], (std::array<std::uint8_t, 3>{0, 1, 5}));
  EXPECT_EQ(log.indicators[log.indicators.size() - 2], (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(log.indicators.back(), (std::array<std::uint8_t, 3>{1, 0, 0}));
  EXPECT_EQ(log.badPackets, 0);
}

// Each parameter's name becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Images, HostSequence,
                         ::testing::Values(Source{"RealPrint", realPrint},
                                           Source{"SyntheticRidges", [] { return std::optional<Bytes>(ridges()); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

class ExportsTest : public SimTest {};

// A white image with a few darker pixels of one value: nine of them still count as blank and give
// a buffer of 244 throughout; ten give the normally processed image.
TEST_F(ExportsTest, BlankCaptureAtNineVersusTen) {
  const int id = bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  ASSERT_EQ(LIVESCAN_BeginCapture(0), 1);
  for (std::uint8_t v : {50, 100, 150}) {
    for (int count : {9, 10}) {
      const Bytes img = imageWith(255, v, count);
      bus.setImage(id, img);
      Bytes raw(kRaw, 0);
      EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), 1);
      if (count == 9) {
        EXPECT_EQ(raw, Bytes(kRaw, 244)) << int(v);
      } else {
        EXPECT_EQ(raw, processed(img)) << int(v);
      }
    }
  }
  // Nine of each is still blank.
  Bytes img(kRaw, 255);
  // Twenty-seven darker pixels, nine of each of three values, still give a blank buffer, so ten of
  // one value are needed and not ten in total.
  for (int i = 0; i < 9; ++i) img[1000 + i] = 50, img[2000 + i] = 100, img[3000 + i] = 150;
  bus.setImage(id, img);
  Bytes raw(kRaw, 0);
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), 1);
  EXPECT_EQ(raw, Bytes(kRaw, 244));
}

// Without BeginCapture both image reads give -9. The capture flag belongs to the library, not to a
// channel: beginning on channel 3 allows a read on channel 0, ending on channel 2 stops it, and
// the flag survives Close and Init.
TEST_F(ExportsTest, CaptureMustBeBegun) {
  for (int i = 0; i < 4; ++i) bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(LIVESCAN_GetChannelCount(), 4);
  Bytes raw(kBmp, 0);
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), -9);
  EXPECT_EQ(LIVESCAN_GetFPBmpData(0, raw.data()), -9);
  EXPECT_EQ(LIVESCAN_BeginCapture(3), 1);  // one flag for the whole library
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), 1);
  EXPECT_EQ(LIVESCAN_EndCapture(2), 1);
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), -9);
  // The flag outlives Close and Init.
  EXPECT_EQ(LIVESCAN_BeginCapture(0), 1);
  EXPECT_EQ(LIVESCAN_Close(), 1);
  EXPECT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(LIVESCAN_GetFPRawData(1, raw.data()), 1);
}

struct FaultCase {
  const char* name;
  qor::sim::ScannerFaults faults;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class TransferFaults : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault in the image transfer turns the read into -4, yet the buffer is still filled; once
// the faults are cleared the same channel delivers the correct image again.
TEST_P(TransferFaults, FailedTransferIsNoDevice) {
  const int id = bus.plug(scannerSpec());
  bus.setImage(id, ridges());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  ASSERT_EQ(LIVESCAN_BeginCapture(0), 1);
  bus.setFaults(id, GetParam().faults);
  Bytes raw(kRaw, 0x11);
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), -4);
  // The buffer is still written: marked, or blank when too little of the image came.
  EXPECT_TRUE(raw[0] == 0xFD || raw == Bytes(kRaw, 244));
  Bytes bmp(kBmp, 0);
  EXPECT_EQ(LIVESCAN_GetFPBmpData(0, bmp.data()), -4);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  bus.setFaults(id, {});
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), 1);
  EXPECT_EQ(raw, processed(ridges()));
}

// Faults in the first or second half of the transfer, a short half, a check condition, and a
// scanner that hangs.
INSTANTIATE_TEST_SUITE_P(
    Faults, TransferFaults,
    ::testing::Values(FaultCase{"FirstHalfFails", {.failHalf = 1}}, FaultCase{"SecondHalfFails", {.failHalf = 2}},
                      FaultCase{"FirstHalfShort", {.shortHalf = 1}}, FaultCase{"SecondHalfShort", {.shortHalf = 2}},
                      FaultCase{"CheckCondition", {.checkCondition = true}}, FaultCase{"Hang", {.hang = true}}),
    [](const auto& info) { return std::string(info.param.name); });

// Brightness and contrast accept 0 to 255; 256 and -1 are refused with -1. SetCaptWindow is not
// implemented, and the window stays the full 0, 0, 256, 360. A later Init puts the defaults 125
// and 95 back.
TEST_F(ExportsTest, SettingsRangeAndReset) {
  bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  int v = 0;
  EXPECT_EQ(LIVESCAN_SetBright(0, 256), -1);
  EXPECT_EQ(LIVESCAN_SetBright(0, -1), -1);
  EXPECT_EQ(LIVESCAN_SetBright(0, 255), 1);
  EXPECT_EQ(LIVESCAN_GetBright(0, &v), 1);
  EXPECT_EQ(v, 255);
  EXPECT_EQ(LIVESCAN_SetContrast(0, 0), 1);
  EXPECT_EQ(LIVESCAN_GetContrast(0, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(LIVESCAN_SetCaptWindow(0, 5, 5, 100, 100), -3);
  int x = -1, y = -1, w = 0, h = 0;
  EXPECT_EQ(LIVESCAN_GetCaptWindow(0, &x, &y, &w, &h), 1);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 0, 256, 360}));
  ASSERT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(LIVESCAN_GetBright(0, &v), 1);
  EXPECT_EQ(v, 125);
  EXPECT_EQ(LIVESCAN_GetContrast(0, &v), 1);
  EXPECT_EQ(v, 95);
}

// Zeroes exactly the first nLength bytes: 0 leaves the buffer untouched, 5 clears five of eight,
// and a negative length is a parameter error.
TEST_F(ExportsTest, SetBufferEmpty) {
  bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  Bytes b(8, 0xAB);
  EXPECT_EQ(LIVESCAN_SetBufferEmpty(b.data(), 0), 1);
  EXPECT_EQ(b, Bytes(8, 0xAB));
  EXPECT_EQ(LIVESCAN_SetBufferEmpty(b.data(), 5), 1);
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 0, 0xAB, 0xAB, 0xAB}));
  EXPECT_EQ(LIVESCAN_SetBufferEmpty(b.data(), -1), -1);
}

// Each known code gets its text with result 1; -7, -8, 0 and 1 get the unknown-code text with -6.
TEST_F(ExportsTest, ErrorTexts) {
  const std::tuple<int, const char*, int> cases[] = {
      {-1, "参数错误!", 1},     {-2, "内存分配失败!", 1}, {-3, "功能未能实现!", 1}, {-4, "设备不存在!", 1},
      {-5, "设备未初始化!", 1}, {-6, "非法错误号!", 1},   {-9, "其他错误!", 1},     {-7, "非法错误号!", -6},
      {-8, "非法错误号!", -6},  {1, "非法错误号!", -6},   {0, "非法错误号!", -6},
  };
  for (auto [code, expected, result] : cases) {
    // Filled with 0xFFFF so that the comparison through c_str only matches if a terminating zero
    // unit was written.
    std::u16string t(256, u'\xFFFF');
    EXPECT_EQ(LIVESCAN_GetErrorInfo(code, t.data()), result) << code;
    EXPECT_EQ(std::u16string(t.c_str()), qor::charset::utf8ToUtf16(expected)) << code;
  }
}

// Without a qualifying scanner the result is -4, the type byte is 0, and the text is a fixed
// twenty-character string of zeros in place of the scanner's fields.
TEST_F(ExportsTest, DescriptionWithoutAQualifyingScanner) {
  std::vector<char> d(1024, 0x77);
  EXPECT_EQ(LIVESCAN_GetDesc(d.data()), -4);  // nothing plugged in
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(descText(d), u"31640725900000000000");
  // Twenty units fill bytes 1 to 40 and the terminator bytes 41 and 42, so byte 43, 1 + 2 x 21,
  // must keep its 0x77.
  EXPECT_EQ(d[1 + 2 * 21], 0x77);  // nothing written past the terminator

  auto unmarked = scannerSpec();
  // A different page 1 makes the scanner not qualify, and the handle opened to read it must be
  // closed again.
  unmarked.page1 = page("SOMETHING ELSE");
  bus.plug(unmarked);
  d.assign(1024, 0x77);
  EXPECT_EQ(LIVESCAN_GetDesc(d.data()), -4);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(descText(d), u"31640725900000000000");
  EXPECT_EQ(bus.openHandles(), 0);
}

// Only the first seven bytes of page 0 are used, so the eighth, X, is dropped; 0x01, 0xC8 and 0x00
// each become the digit 0.
TEST_F(ExportsTest, DescriptionReplacesUnprintableBytes) {
  auto s = scannerSpec();
  s.page0 = Page{'A', 0x01, '7', 0xC8, 0x00, '9', 'z', 'X'};
  bus.plug(s);
  std::vector<char> d(1024, 0);
  EXPECT_EQ(LIVESCAN_GetDesc(d.data()), 1);
  EXPECT_EQ(descText(d),
            u"3164072592017A0700"
            u"9z,居民身份证指纹采集器,HalvantisTRV900");
}

// Init gives -4 with nothing plugged, with a scanner whose page 1 is not the expected one, and
// with a scanner missing from the device list; in each case no handle stays open and the library
// stays uninitialised.
TEST_F(ExportsTest, InitWithoutAUsableScanner) {
  EXPECT_EQ(LIVESCAN_Init(), -4);  // nothing plugged in
  auto unmarked = scannerSpec();
  unmarked.page1 = page("NOT MINE..");
  const int id = bus.plug(unmarked);
  EXPECT_EQ(LIVESCAN_Init(), -4);
  EXPECT_EQ(bus.openHandles(), 0);
  EXPECT_EQ(LIVESCAN_GetChannelCount(), -5);
  bus.unplug(id);

  // A scanner that answers but is not in the device list: nothing counted, nothing kept open.
  auto unlisted = scannerSpec();
  unlisted.vendor = "1234";
  bus.plug(unlisted);
  EXPECT_EQ(LIVESCAN_Init(), -4);
  EXPECT_EQ(bus.openHandles(), 0);
  EXPECT_EQ(RunningMonitors(), 0);
  EXPECT_EQ(LIVESCAN_Close(), -5);
}

// A repeated Init that fails after a successful one stops the monitor and leaves the library
// uninitialised rather than keeping the earlier state.
TEST_F(ExportsTest, RepeatedInitThatFailsLeavesNothing) {
  const int id = bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(RunningMonitors(), 1);
  bus.unplug(id);
  EXPECT_EQ(LIVESCAN_Init(), -4);
  EXPECT_EQ(RunningMonitors(), 0);
  EXPECT_EQ(bus.openHandles(), 0);
  EXPECT_EQ(LIVESCAN_GetChannelCount(), -5);
  EXPECT_EQ(LIVESCAN_Close(), -5);
}

// The three values go out unchanged as bytes; channels 10 and -1 give -1 and send nothing, so only
// three indicator entries exist, the first from Init.
TEST_F(ExportsTest, ControlLedSendsToTheChannel) {
  const int id = bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(LIVESCAN_ControlLed(0, 7, 8, 9), 1);
  EXPECT_EQ(LIVESCAN_ControlLed(0, 255, 255, 255), 1);
  EXPECT_EQ(LIVESCAN_ControlLed(10, 7, 8, 9), -1);
  EXPECT_EQ(LIVESCAN_ControlLed(-1, 7, 8, 9), -1);
  const auto log = bus.log(id);
  ASSERT_EQ(log.indicators.size(), 3u);
  EXPECT_EQ(log.indicators[1], (std::array<std::uint8_t, 3>{7, 8, 9}));
  EXPECT_EQ(log.indicators[2], (std::array<std::uint8_t, 3>{255, 255, 255}));
  // Every packet of Init and of both calls: the read of notepad page 1, indicators 0 1 5, 7 8 9 and
  // 255 255 255, whose sum 0x0336 needs the checksum's high byte.
  const std::vector<Bytes> expected = {
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x04, 0x19, 0x01, 0x00, 0x1F},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x06, 0x32, 0x00, 0x01, 0x05, 0x00, 0x3F},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x06, 0x32, 0x07, 0x08, 0x09, 0x00, 0x51},
      {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x06, 0x32, 0xFF, 0xFF, 0xFF, 0x03, 0x36},
  };
  EXPECT_EQ(log.packets, expected);
  EXPECT_EQ(log.badPackets, 0);
}

// A small fixture worked out from the rules: a grey field of 100 with a 5 x 3 patch at rows 2 to 4,
// columns 20 to 24. Near the top-left the twelve 0xFD bytes count as bright neighbours while the
// last of them is smoothed down to 227, which then pulls its right and lower neighbours up.
Bytes patchFixture() {
  Bytes img(kRaw, 100);
  // 236, 240 and 250 are brighter than 235 and are ignored as neighbours; 235 itself still counts.
  const std::uint8_t patch[3][5] = {{50, 60, 240, 250, 70}, {80, 236, 235, 90, 50}, {200, 210, 220, 230, 240}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 5; ++c) img[(2 + r) * 256 + 20 + c] = patch[r][c];
  }
  return img;
}

// Rows 0 to 5, columns 8 to 27 of the delivered image.
using Window = std::array<std::array<std::uint8_t, 20>, 6>;
// With bottomUp, image row y is read from row 359 - y of the buffer.
Window windowOf(const std::uint8_t* rows, bool bottomUp) {
  Window w{};
  for (int y = 0; y < 6; ++y) {
    const std::uint8_t* row = rows + (bottomUp ? 359 - y : y) * 256;
    for (int x = 0; x < 20; ++x) w[y][x] = row[8 + x];
  }
  return w;
}

TEST_F(ExportsTest, SmallFixtureGivesTheWorkedBytes) {
  const int id = bus.plug(scannerSpec());
  bus.setImage(id, patchFixture());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  ASSERT_EQ(LIVESCAN_BeginCapture(0), 1);

  Bytes raw(kRaw, 0);
  ASSERT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), 1);
  // A field pixel of 100 stays 100 after smoothing and adjusts to 98: (100 + (125 - 127) x 2 -
  // 127) x 0.95 = -29.45, cut to -29, plus 127.
  const Window atDefaults = {{
      {253, 253, 253, 253, 108, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98},
      {98, 98, 98, 108, 99, 98, 98, 98, 98, 98, 98, 98, 93, 94, 97, 97, 95, 97, 97, 97},
      {98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 93, 60, 63, 204, 198, 83, 96, 97, 97},
      {98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 95, 88, 199, 208, 115, 62, 94, 97, 97},
      {98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 106, 168, 190, 200, 200, 191, 105, 98, 97},
      {98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98, 104, 106, 107, 107, 107, 99, 98, 97},
  }};
  EXPECT_EQ(windowOf(raw.data(), false), atDefaults);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 12), Bytes(12, 0xFD));
  EXPECT_EQ(raw[359 * 256], 98);
  // Smoothing divides by 12 and truncates, so a pixel of 100 with one neighbour at 99 becomes 99;
  // that dip spreads right and down from the patch to the end of the image, and 99 adjusts to 97.
  // The left column is not reached, hence 98 at the start of the last row.
  EXPECT_EQ(raw[kRaw - 1], 97);
  EXPECT_EQ(raw, processed(patchFixture()));

  ASSERT_EQ(LIVESCAN_SetBright(0, 140), 1);
  ASSERT_EQ(LIVESCAN_SetContrast(0, 110), 1);
  Bytes bmp(kBmp, 0);
  ASSERT_EQ(LIVESCAN_GetFPBmpData(0, bmp.data()), 1);
  // File size 0x016C36 = 93,238; pixel offset 0x436 = 1,078; width 0x100 = 256; height 0x168 =
  // 360; image size 0x016800 = 92,160.
  const Bytes header = {0x42, 0x4D, 0x36, 0x6C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x04, 0x00, 0x00,
                        0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x68, 0x01, 0x00, 0x00, 0x01, 0x00,
                        0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x01, 0x00, 0xE6, 0x4C, 0x00, 0x00,
                        0xE6, 0x4C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(bmp.begin(), bmp.begin() + 54), header);
  // At 140 and 110 a field pixel of 100 becomes (100 + 26 - 127) x 1.1 = -1.1, cut to -1, plus
  // 127: 126.
  const Window brighter = {{
      {253, 253, 253, 253, 136, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126},
      {126, 126, 126, 136, 127, 126, 126, 126, 126, 126, 126, 126, 121, 122, 125, 125, 123, 125, 125, 125},
      {126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 121, 82, 86, 250, 242, 109, 124, 125, 125},
      {126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 123, 114, 243, 254, 145, 85, 122, 125, 125},
      {126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 134, 208, 233, 244, 244, 234, 133, 126, 125},
      {126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 126, 132, 134, 135, 135, 135, 127, 126, 125},
  }};
  // The file holds the bottom row first: image row y is file row 359 - y.
  EXPECT_EQ(windowOf(bmp.data() + 1078, true), brighter);
  EXPECT_EQ(bmp[1078], 126);      // bottom-left pixel
  EXPECT_EQ(bmp[kBmp - 1], 126);  // top-right pixel
  EXPECT_EQ(bmp, processedBmp(patchFixture(), 140, 110));
}

// An exchange with the scanner between the capture command and the image would cost the image:
// the description and the indicator wait for the transfer to end.
TEST_F(ExportsTest, NoExchangeFallsIntoAnImageTransfer) {
  // The description and the indicator each exchange packets with the scanner.
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"GetDesc", [] { return LIVESCAN_GetDesc(desc); }},
      {"ControlLed", [] { return LIVESCAN_ControlLed(0, 0, 1, 5); }},
  };
  const int id = bus.plug(scannerSpec());
  bus.setImage(id, ridges());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  ASSERT_EQ(LIVESCAN_BeginCapture(0), 1);
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    bus.holdImage(id, true);
    std::atomic<int> captured{0};
    std::thread capture([&] {
      Bytes raw(kRaw);
      captured = LIVESCAN_GetFPRawData(0, raw.data());
    });
    // The image read is now held inside the transfer, so the other call is started while it is in
    // flight.
    ASSERT_TRUE(eventually([&] { return bus.heldReads(id) == 1; }));
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    std::thread other([&] {
      result = call();
      done = true;
    });
    // Give it the chance to go between; it must wait for the image instead.
    EXPECT_FALSE(eventually([&] { return done.load(); }, std::chrono::milliseconds(300)));
    bus.holdImage(id, false);
    capture.join();
    other.join();
    EXPECT_EQ(captured, 1);
    EXPECT_EQ(result, 1);
  }
  // The bus counts no transfer cut by another exchange.
  EXPECT_EQ(bus.log(id).interruptedImages, 0);
}

// ---------------------------------------------------------------------------------------------
// Hot plug.

class HotPlug : public SimTest {};

// The monitor adds a newly plugged scanner as channel 1 within 1.5 s; channel 0 keeps brightness
// 200, the new channel gets the default 125, and still only one monitor runs.
TEST_F(HotPlug, SecondScannerBecomesAChannel) {
  bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  ASSERT_EQ(LIVESCAN_SetBright(0, 200), 1);
  bus.plug(scannerSpec());
  EXPECT_TRUE(eventually([] { return LIVESCAN_GetChannelCount() == 2; }, std::chrono::milliseconds(1500)));
  int v = 0;
  EXPECT_EQ(LIVESCAN_GetBright(0, &v), 1);
  EXPECT_EQ(v, 200);  // settings stay with the channel number
  EXPECT_EQ(LIVESCAN_GetBright(1, &v), 1);
  EXPECT_EQ(v, 125);
  EXPECT_EQ(RunningMonitors(), 1);
}

// After the only scanner is unplugged, channel 0 gives -4 and its handle is closed; plugging one
// back makes the channel usable again.
TEST_F(HotPlug, UnpluggingTheOnlyScanner) {
  const int id = bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  bus.unplug(id);
  EXPECT_TRUE(eventually([] { return LIVESCAN_BeginCapture(0) == -4; }, std::chrono::milliseconds(1500)));
  EXPECT_EQ(LIVESCAN_GetChannelCount(), -4);
  EXPECT_EQ(bus.openHandles(), 0);
  // Back again: the channel returns.
  bus.plug(scannerSpec());
  EXPECT_TRUE(eventually([] { return LIVESCAN_BeginCapture(0) == 1; }, std::chrono::milliseconds(1500)));
}

// Swapping the scanner between polls leaves the count unchanged, so nothing is reopened:
// BeginCapture still succeeds because it only sets the flag, the read fails with -4, and the old
// handle stays open.
TEST_F(HotPlug, ExchangeBetweenPollsKeepsTheOldRecord) {
  const int first = bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  bus.replace(first, scannerSpec());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Same count: no re-open, so channel 0 still holds the unplugged scanner.
  EXPECT_EQ(LIVESCAN_BeginCapture(0), 1);
  Bytes raw(kRaw);
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), -4);
  EXPECT_EQ(bus.openHandles(), 1);
}

// After Close no monitor runs, so a scanner plugged later is not opened and the library stays
// uninitialised.
TEST_F(HotPlug, NoReopenAfterClose) {
  bus.plug(scannerSpec());
  ASSERT_EQ(LIVESCAN_Init(), 1);
  ASSERT_EQ(LIVESCAN_Close(), 1);
  EXPECT_EQ(RunningMonitors(), 0);
  bus.plug(scannerSpec());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(bus.openHandles(), 0);
  EXPECT_EQ(LIVESCAN_GetChannelCount(), -5);
}

}  // namespace
