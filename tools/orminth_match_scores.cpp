// Developer tool: the exact scores of every ordered pair of a set of the shared test prints, for
// comparing two builds of the matcher byte for byte (diff or cmp the outputs).
//
//   orminth_match_scores DATA_DIR SET [FINGERS] > scores.txt
//
// SET is a folder of DATA_DIR holding F_I.tif (fingers 101.., impressions 1..8). One line per
// ordered pair (a, b), a != b, of the templates in file order: "a b forward similarity", forward the
// matcher's score of (a, b) alone and similarity that of FP_FeatureMatch (both directions), each
// as the hexadecimal bits of its float. The last line is "pairs N genuine G".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orminth/CFtrEngine.h"
#include "orminth/algorithm/FtrParams.h"
#include "cmake/tests/GreyImageFile.h"

namespace {

std::uint32_t Bits(float f) {
  std::uint32_t b = 0;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR SET [FINGERS]\n", argv[0]);
    return 2;
  }
  const int fingers = argc == 4 ? std::atoi(argv[3]) : 10;
  if (fingers < 1 || fingers > 100) {
    std::fprintf(stderr, "FINGERS must be 1..100\n");
    return 2;
  }
  ridIZA::CFtrEngine engine;
  ridIZA::FtrParams params;
  ApplyFixedConfiguration(engine, params);

  std::vector<std::vector<std::uint8_t>> templates;
  std::vector<int> finger;
  for (int f = 0; f < fingers; ++f)
    for (int i = 1; i <= 8; ++i) {
      const std::string name = std::to_string(101 + f) + "_" + std::to_string(i) + ".tif";
      const auto image = orminth_tools::LoadWorkImage(argv[1], argv[2], name);
      if (image.empty()) {
        std::fprintf(stderr, "cannot read %s/%s/%s\n", argv[1], argv[2], name.c_str());
        return 1;
      }
      std::vector<std::uint8_t> t(512);
      engine.ExtractTemplate(image.data(), t.data(), 11, nullptr);
      templates.push_back(std::move(t));
      finger.push_back(f);
    }

  long pairs = 0, genuine = 0;
  const int n = static_cast<int>(templates.size());
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      if (a == b) continue;
      float forward = 0.0f;
      engine.MatchTemplates(templates[a].data(), templates[b].data(), forward);
      const float similarity = engine.MatchSimilarity(templates[a].data(), templates[b].data());
      std::printf("%d %d %08x %08x\n", a, b, Bits(forward), Bits(similarity));
      ++pairs;
      genuine += finger[a] == finger[b];
    }
  std::printf("pairs %ld genuine %ld\n", pairs, genuine);
  return 0;
}
