// Developer tool: extracts one fingerprint image and prints its quality and minutiae; with
// --stages DIR it writes every stage image of the pipeline to DIR as PGM.
//
//   orminth_extract_tool IMAGE [--scale FACTOR | --dpi DPI] [--stages DIR]
//
// IMAGE is TIFF, PGM or BMP; it is scaled (e.g. --dpi 569 scales by 500/569) and its centre
// 256 x 360 window is taken (padded with white when smaller).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "orminth/algorithm/FtrParams.h"
#include "orminth/algorithm/FtrRecord.h"
#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "cmake/tests/GreyImageFile.h"
#include "orminth/support/CLogicError.h"

int main(int argc, char** argv) {
  std::string path, stages;
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Later options override earlier ones, so --scale followed by --dpi keeps the --dpi value;
    // --dpi 569 gives 500 / 569, about 0.879.
    if (a == "--scale" && i + 1 < argc)
      scale = std::atof(argv[++i]);
    else if (a == "--dpi" && i + 1 < argc)
      scale = 500.0 / std::atof(argv[++i]);
    else if (a == "--stages" && i + 1 < argc)
      stages = argv[++i];
    else if (path.empty() && a[0] != '-')
      path = a;
    else {
      std::fprintf(stderr, "usage: %s IMAGE [--scale F | --dpi DPI] [--stages DIR]\n", argv[0]);
      return 2;
    }
  }
  // Also rejects a scale that atof could not read (0) and a --dpi of 0, which gives infinity.
  if (path.empty() || !(scale > 0.05 && scale < 20)) {
    std::fprintf(stderr, "usage: %s IMAGE [--scale F | --dpi DPI] [--stages DIR]\n", argv[0]);
    return 2;
  }
  orminth_tools::GreyImage img;
  std::string error;
  if (!orminth_tools::ReadGreyImage(path, img, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (scale != 1.0) img = orminth_tools::ScaleImage(img, scale);
  // The window matches imageWidth and imageHeight below, the size the extractor is configured for.
  const auto work = orminth_tools::CentreImage(img, 256, 360);

  ridIZA::FtrParams params;
  params.imageWidth = 256;
  params.imageHeight = 360;
  params.templateFormat = 3;
  params.maxMinutiae = 120;
  try {
    ridIZA::CNidFtrExtract extractor;
    extractor.Configure(params);
    unsigned char quality = 0;
    extractor.SetImage(work.data(), 1);
    // Quality is scored before the hook is installed, so the stage files come only from the
    // extraction below.
    extractor.QualityScore(quality);

    std::map<std::string, int> seen;
    if (!stages.empty()) {
      extractor.SetDiagnosticHook(
          [&](const char* name, const unsigned char* const* image, int width, int height, const unsigned char* const*) {
            std::string base = name;
            // Drops the last four characters of the stage name, so a name with a four-character
            // suffix gives its base.
            if (base.size() > 4) base.resize(base.size() - 4);
            // n counts repeats of the same stage and adds _1, _2 and so on; the prefix is the
            // number of distinct names met so far minus one, so the first stage gets 00_.
            const int n = seen[base]++;
            char prefix[8];
            std::snprintf(prefix, sizeof prefix, "%02zu_", seen.size() - 1);
            std::string file = stages + "/" + prefix + base + (n ? "_" + std::to_string(n) : "") + ".pgm";
            // Skeleton and code images hold small values: stretch them so they can be seen.
            bool small = true;
            // The image counts as small only if no value anywhere exceeds 4.
            for (int y = 0; y < height && small; ++y)
              for (int x = 0; x < width; ++x)
                if (image[y][x] > 4) {
                  small = false;
                  break;
                }
            if (small) {
              std::vector<unsigned char> copy(static_cast<std::size_t>(width) * height);
              std::vector<unsigned char*> rows(height);
              for (int y = 0; y < height; ++y) {
                rows[y] = copy.data() + static_cast<std::size_t>(y) * width;
                // Maps 0 to 255 and 4 to 3, so small codes show dark on white.
                for (int x = 0; x < width; ++x) rows[y][x] = static_cast<unsigned char>(255 - image[y][x] * 63);
              }
              orminth_tools::WritePgm(file, rows.data(), width, height);
            } else {
              orminth_tools::WritePgm(file, image, width, height);
            }
          });
    }
    ridIZA::FtrRecord record = ridIZA::MakeEmptyFtrRecord();
    extractor.SetImage(work.data(), 1);
    extractor.ExtractMinutiae(record);
    std::printf("quality %d (record %d), status %d, minutiae %d\n", quality, record.quality, record.status,
                record.minutiaCount);
    for (int i = 0; i < record.minutiaCount; ++i) {
      const auto& m = record.minutiae[i];
      std::printf("%3d: x %3d y %3d direction %3d %s\n", i, m.x, m.y, m.direction,
                  m.type == ridIZA::kMinutiaEnding ? "ending" : "bifurcation");
    }
  } catch (const imgStd::CLogicError& e) {
    // Failures in configuration, scoring and extraction all end here with status 1, the same as an
    // unreadable image; bad arguments give 2.
    std::fprintf(stderr, "extraction failed: code %d\n", e.Code());
    return 1;
  }
  return 0;
}
