// The built library as the service loads it: by its Windows name, exports found by name.
#include <gtest/gtest.h>

#include "platform/dynlib/dynlib.h"

namespace {

TEST(VelatrixLibrary, LoadsByNameWithEveryExport) {
  auto h = qor::dynlib::load("Velatrix.dll");
  ASSERT_NE(h, nullptr);
  const char* names[] = {"LIVESCAN_BeginCapture",    "LIVESCAN_Close",        "LIVESCAN_ControlLed",
                         "LIVESCAN_EndCapture",      "LIVESCAN_GetBright",    "LIVESCAN_GetCaptWindow",
                         "LIVESCAN_GetChannelCount", "LIVESCAN_GetContrast",  "LIVESCAN_GetDesc",
                         "LIVESCAN_GetErrorInfo",    "LIVESCAN_GetFPBmpData", "LIVESCAN_GetFPRawData",
                         "LIVESCAN_GetMaxImageSize", "LIVESCAN_GetVersion",   "LIVESCAN_Init",
                         "LIVESCAN_IsSupportSetup",  "LIVESCAN_SetBright",    "LIVESCAN_SetBufferEmpty",
                         "LIVESCAN_SetCaptWindow",   "LIVESCAN_SetContrast",  "LIVESCAN_Setup"};
  // Each of the 21 exports must resolve by exactly this name.
  for (const char* n : names) EXPECT_NE(qor::dynlib::symbol(h, n), nullptr) << n;
#ifdef _WIN32
  using Fn0 = int(__stdcall*)();
  using FnErr = int(__stdcall*)(int, char16_t*);
#else
  using Fn0 = int (*)();
  using FnErr = int (*)(int, char16_t*);
#endif
  // No LIVESCAN_Init is called in this test, so these are the results before initialisation:
  // version 200, and -5 from the channel count.
  EXPECT_EQ(qor::dynlib::symbolAs<Fn0>(h, "LIVESCAN_GetVersion")(), 200);
  EXPECT_EQ(qor::dynlib::symbolAs<Fn0>(h, "LIVESCAN_GetChannelCount")(), -5);
  char16_t text[256] = {};
  // Error code -9 fills the zeroed 256-unit UTF-16 buffer with its text and returns 1.
  EXPECT_EQ(qor::dynlib::symbolAs<FnErr>(h, "LIVESCAN_GetErrorInfo")(-9, text), 1);
  EXPECT_EQ(std::u16string(text), u"其他错误!");
  qor::dynlib::free(h);
}

}  // namespace
