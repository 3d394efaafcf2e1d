#include <gtest/gtest.h>

#include "service/Log.h"

namespace {

TEST(Log, LineFormat) {
  std::tm when{};
  when.tm_year = 124;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 9;
  when.tm_min = 7;
  when.tm_sec = 2;
  EXPECT_EQ(qor::log::formatLine(when, "hello"), "2024/03/05 09:07:02 hello\n");
  EXPECT_EQ(qor::log::formatLine(when, "端口:3 \n"), "2024/03/05 09:07:02 端口:3 \n");
  EXPECT_EQ(qor::log::formatLine(when, ""), "2024/03/05 09:07:02 \n");
}

TEST(Log, PrintfGoesToTheSink) {
  std::string got;
  qor::log::setClock([] {
    std::tm t{};
    t.tm_year = 100;
    t.tm_mday = 1;
    return t;
  });
  qor::log::setSink([&](const std::string& s) { got += s; });
  qor::log::printf("Load %s Failure", "sdtapi.dll");
  qor::log::setSink({});
  qor::log::setClock({});
  EXPECT_EQ(got, "2000/01/01 00:00:00 Load sdtapi.dll Failure\n");
}

}  // namespace
