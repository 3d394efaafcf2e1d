// Writes the demo prints of the simulated scanner and the demo cards' fingerprint templates.
//
//   qorsim_fpprints DIR               the scanner's prints: DIR/<finger>_<impression>.pgm for the
//                                     fingers and impressions the samples use, DIR/poor.pgm
//   qorsim_fpprints --template F:C    the hex template that Orminth extracts from impression 0
//                                     of finger F with finger code C (the form of a card's FpData)
//   qorsim_fpprints --check F:I G:J   quality of both prints and the similarity of their templates
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orminth/Orminth.h"
#include "sim/fpprints/SyntheticPrint.h"

namespace {

using qor::sim::PrintSpec;

bool parsePair(const char* text, unsigned& a, int& b) { return std::sscanf(text, "%u:%d", &a, &b) == 2; }

std::vector<unsigned char> extract(const PrintSpec& spec, unsigned char fingerCode) {
  const auto img = qor::sim::syntheticPrint(spec);
  std::vector<unsigned char> t(512);
  FP_FeatureExtract(0, fingerCode, img.data(), t.data());
  return t;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s DIR | --template FINGER:CODE | --check FINGER:IMPRESSION FINGER:IMPRESSION\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--template") {
    unsigned finger = 0;
    int code = 0;
    if (!parsePair(argv[2], finger, code) || code < 0 || code > 255) return usage(argv[0]);
    FP_Begin();
    for (unsigned char b : extract({finger, 0}, static_cast<unsigned char>(code))) std::printf("%02x", b);
    std::printf("\n");
    FP_End();
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--check") {
    PrintSpec a, b;
    if (!parsePair(argv[2], a.finger, a.impression) || !parsePair(argv[3], b.finger, b.impression))
      return usage(argv[0]);
    FP_Begin();
    for (const PrintSpec& s : {a, b}) {
      unsigned char q = 0;
      FP_GetQualityScore(qor::sim::syntheticPrint(s).data(), &q);
      std::printf("%u:%d quality %d minutiae %d\n", s.finger, s.impression, q, extract(s, 11)[19]);
    }
    float sim = 0;
    FP_FeatureMatch(extract(a, 11).data(), extract(b, 11).data(), &sim);
    std::printf("similarity %f\n", static_cast<double>(sim));
    FP_End();
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') return usage(argv[0]);
  const std::string dir = argv[1];
  struct Out {
    const char* name;
    PrintSpec spec;
  } outs[] = {
      {"1_1.pgm", {1, 1}},
      {"1_2.pgm", {1, 2}},
      {"2_1.pgm", {2, 1}},
      {"3_1.pgm", {3, 1}},
      {"poor.pgm", {1, 1, qor::sim::PrintQuality::Poor}},
  };
  for (const Out& o : outs) {
    if (!qor::sim::writePgm(dir + "/" + o.name, qor::sim::syntheticPrint(o.spec), qor::sim::kPrintWidth,
                            qor::sim::kPrintHeight)) {
      std::fprintf(stderr, "%s: cannot write %s/%s\n", argv[0], dir.c_str(), o.name);
      return 1;
    }
  }
  return 0;
}
