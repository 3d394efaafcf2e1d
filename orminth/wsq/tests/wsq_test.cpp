#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orminth/wsq/Wsq.h"

namespace {

const std::string kNistDir = QOR_SOURCE_DIR "/../shared/data/wsq-nist/";

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Binary PGM ("P5", maxval 255).
bool ReadPgm(const std::string& path, wsq::Image& img) {
  const std::vector<std::uint8_t> d = ReadFile(path);
  std::size_t at = 0;
  auto token = [&]() {
    std::string t;
    while (at < d.size()) {
      if (d[at] == '#') {
        while (at < d.size() && d[at] != '\n') ++at;
      } else if (std::isspace(d[at])) {
        if (!t.empty()) break;
        ++at;
      } else {
        t += static_cast<char>(d[at++]);
      }
    }
    return t;
  };
  if (token() != "P5") return false;
  img.width = std::stoi(token());
  img.height = std::stoi(token());
  if (token() != "255") return false;
  ++at;
  const std::size_t n = std::size_t(img.width) * img.height;
  if (d.size() < at + n) return false;
  img.pixels.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
  return true;
}

class NistConformance : public ::testing::TestWithParam<std::string> {};

// Decoder compliance: at least 99.9 % of the pixels equal to the reference decode, none off by
// more than 1.
TEST_P(NistConformance, MatchesReferenceDecode) {
  const std::string base = kNistDir + GetParam();
  const std::vector<std::uint8_t> stream = ReadFile(base + ".wsq");
  wsq::Image ref;
  if (stream.empty() || !ReadPgm(base + ".pgm", ref)) GTEST_SKIP() << "no " << base << ".wsq/.pgm";
  wsq::Image img;
  ASSERT_EQ(wsq::Decode(stream.data(), stream.size(), img), wsq::kOk);
  ASSERT_EQ(img.width, ref.width);
  ASSERT_EQ(img.height, ref.height);
  std::size_t equal = 0;
  int maxDiff = 0;
  for (std::size_t i = 0; i < ref.pixels.size(); ++i) {
    const int d = std::abs(int(img.pixels[i]) - int(ref.pixels[i]));
    if (d == 0) ++equal;
    maxDiff = std::max(maxDiff, d);
  }
  const double share = 100.0 * double(equal) / double(ref.pixels.size());
  std::printf("[ conformance ] %-7s %4d x %4d  ppi %d  equal %.4f %%  max diff %d\n", GetParam().c_str(),
              img.width, img.height, img.ppi, share, maxDiff);
  EXPECT_GE(share, 99.9);
  EXPECT_LE(maxDiff, 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, NistConformance,
                         ::testing::Values("sample", "fp-1", "fp-2", "fp-3", "fp-4", "fp-5", "fp-6",
                                           "fp-7", "fp-8", "fp-9", "fp-10", "fp-11", "fp-12", "fp-13",
                                           "fp-14"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
