/*
 * Checks loading a probe library by its Windows name and resolving its exports through symbol and
 * symbolAs. It also checks that a missing or empty name fails with a last error, that null handles
 * are turned away, and how platformFileName maps names on each platform.
 */
#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>

#include "platform/export.h"
#include "platform/lasterror/lasterror.h"

namespace {

using VersionFn = int(QOR_CALL*)();
using AddFn = int(QOR_CALL*)(int, int);

TEST(Dynlib, LoadsByWindowsNameAndResolvesExports) {
  qor::dynlib::Handle h = qor::dynlib::load("qorprobe.dll");
  ASSERT_NE(h, nullptr);
  auto version = qor::dynlib::symbolAs<VersionFn>(h, "Probe_Version");
  auto add = qor::dynlib::symbolAs<AddFn>(h, "Probe_Add");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(version(), 7);
  EXPECT_EQ(add(40, 2), 42);
  EXPECT_EQ(qor::dynlib::symbol(h, "Probe_Absent"), nullptr);
  qor::dynlib::free(h);
}

// The last error is cleared first, so the nonzero check below shows that this failed load set it.
TEST(Dynlib, MissingLibraryFailsWithAnError) {
  qor::lasterror::set(0);
  EXPECT_EQ(qor::dynlib::load("qor_no_such_library.dll"), nullptr);
  EXPECT_NE(qor::lasterror::get(), 0u);
  EXPECT_EQ(qor::dynlib::load(""), nullptr);
}

TEST(Dynlib, NullHandleIsNeverPassedOn) {
  EXPECT_EQ(qor::dynlib::symbol(nullptr, "Probe_Version"), nullptr);
  qor::dynlib::free(nullptr);  // must not crash
}

TEST(Dynlib, PlatformFileName) {
#if defined(_WIN32)
  EXPECT_EQ(qor::dynlib::platformFileName("sdtapi.dll"), "sdtapi.dll");
#else
  // Off Windows the name gains a lib prefix and its .dll ending, in either case, becomes .so; a
  // name without an ending just gets .so.
  EXPECT_EQ(qor::dynlib::platformFileName("sdtapi.dll"), "libsdtapi.so");
  EXPECT_EQ(qor::dynlib::platformFileName("WltRS.DLL"), "libWltRS.so");
  EXPECT_EQ(qor::dynlib::platformFileName("Kestrun"), "libKestrun.so");
#endif
}

}  // namespace
