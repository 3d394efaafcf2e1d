/*
 * Draws a finger from its seed as a warped field of ridge arcs around a far-off centre, with
 * scattered phase spirals, then renders an impression by mapping each image pixel back to finger
 * coordinates through the impression's offset and turn. The cosine of the phase gives the ridge
 * level, an elliptical contact area fades the ridges out at its rim, and Gaussian noise is added
 * per pixel. Both random generators are seeded only from the spec, so one spec yields one image on
 * a given build. The PGM helpers write and read that raw 8-bit grey result.
 */
#include "sim/fpprints/SyntheticPrint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace qor::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The phase rises by 2π every 9 pixels of distance from the arc centre, so ridges repeat about
// every 9 pixels.
constexpr double kRidgePeriod = 9.0;  // pixels at 500 dpi

struct Spiral {
  double u, v;
  int turn;  // +1 or -1: the phase winds once around the point, so a ridge ends or splits there
};

struct Finger {
  double cu, cv;   // centre of the ridge arcs, finger coordinates
  double stretch;  // vertical stretch of the arcs
  // Warp amplitudes in pixels (5 to 10), phase offsets, and angular frequencies for wavelengths of
  // 110 to 170 pixels.
  double warpA, warpB, warpPa, warpPb, warpFa, warpFb;
  std::vector<Spiral> spirals;
};

Finger makeFinger(std::uint32_t seed) {
  // The seed is scrambled before seeding, so neighbouring finger numbers give unrelated patterns.
  std::mt19937 rng(seed * 2654435761u + 12345u);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  Finger f;
  f.cu = -40 + 80 * uni(rng);
  // The arc centre lies 300 to 420 pixels above the contact area, which spans v from -150 to 150,
  // so the ridges cross it as gentle arcs.
  f.cv = -300 - 120 * uni(rng);
  f.stretch = 0.8 + 0.5 * uni(rng);
  f.warpA = 5 + 5 * uni(rng);
  f.warpB = 5 + 5 * uni(rng);
  f.warpPa = 2 * kPi * uni(rng);
  f.warpPb = 2 * kPi * uni(rng);
  f.warpFa = 2 * kPi / (110 + 60 * uni(rng));
  f.warpFb = 2 * kPi / (110 + 60 * uni(rng));
  // Minutiae inside the contact area, kept apart so that each stands alone.
  for (int tries = 0; tries < 4000 && f.spirals.size() < 30; ++tries) {
    const double u = (uni(rng) * 2 - 1) * 95, v = (uni(rng) * 2 - 1) * 150;
    // Keeps points inside the 95 x 150 ellipse scaled by √0.85 ≈ 0.92, clear of the rim.
    if ((u * u) / (95.0 * 95.0) + (v * v) / (150.0 * 150.0) > 0.85) continue;
    bool apart = true;
    // 30 pixels is about three ridge periods.
    for (const Spiral& s : f.spirals) apart = apart && std::hypot(s.u - u, s.v - v) >= 30;
    if (apart) f.spirals.push_back({u, v, uni(rng) < 0.5 ? 1 : -1});
  }
  return f;
}

double phase(const Finger& f, double u, double v) {
  const double wu = u + f.warpA * std::sin(v * f.warpFa + f.warpPa);
  const double wv = v + f.warpB * std::sin(u * f.warpFb + f.warpPb);
  const double du = wu - f.cu, dv = (wv - f.cv) * f.stretch;
  double p = 2 * kPi / kRidgePeriod * std::sqrt(du * du + dv * dv);
  // Each spiral adds one full turn around its point, so one side gains a ridge: an ending or a
  // split. The spirals use unwarped coordinates.
  for (const Spiral& s : f.spirals) p += s.turn * std::atan2(v - s.v, u - s.u);
  return p;
}

}  // namespace

std::vector<std::uint8_t> syntheticPrint(const PrintSpec& spec) {
  const Finger f = makeFinger(spec.finger);
  std::mt19937 rng(spec.finger * 7919u + static_cast<std::uint32_t>(spec.impression) * 104729u + 17u);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  double dx = 0, dy = 0, turn = 0, growU = 0, growV = 0;
  // Impression 0 stays centred; others get offsets of up to ±10 and ±12 pixels, a turn of up to
  // ±6°, and contact radii changed by up to ±6 and ±8.
  if (spec.impression != 0) {
    dx = 10 * uni(rng);
    dy = 12 * uni(rng);
    turn = 6 * kPi / 180 * uni(rng);
    growU = 6 * uni(rng);
    growV = 8 * uni(rng);
  }
  const bool poor = spec.quality == PrintQuality::Poor;
  std::normal_distribution<double> noise(0.0, poor ? 45.0 : 7.0);
  const double amplitude = poor ? 14.0 : 95.0;
  const double cx = kPrintWidth / 2.0, cy = kPrintHeight / 2.0;
  const double c = std::cos(turn), s = std::sin(turn);
  const double mu = cx + dx, mv = cy + 8 + dy, ra = 108 + growU, rb = 162 + growV;

  std::vector<std::uint8_t> img(static_cast<std::size_t>(kPrintWidth) * kPrintHeight);
  for (int y = 0; y < kPrintHeight; ++y) {
    for (int x = 0; x < kPrintWidth; ++x) {
      // Image point to finger point: undo the impression's offset and turn.
      const double px = x - cx - dx, py = y - cy - dy;
      const double u = c * px + s * py, v = -s * px + c * py;
      const double ex = (x - mu) / ra, ey = (y - mv) / rb;
      const double r = std::sqrt(ex * ex + ey * ey);
      // Contact: full inside, fading over the rim.
      const double contact = std::clamp((1.0 - r) / 0.08, 0.0, 1.0);
      const double ridge = std::cos(phase(f, u, v));
      // A good print spans 33 (cos = -1) to 223 (cos = 1); a poor one spans only about 196 to 207.
      // Outside contact the value is 250.
      double value = 250 - contact * (122 - amplitude * ridge) * (poor ? 0.4 : 1.0);
      // Good prints get noise only where the finger touches; poor prints get it everywhere.
      value += noise(rng) * (poor ? 1.0 : contact);
      img[static_cast<std::size_t>(y) * kPrintWidth + x] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  }
  return img;
}

// Fails on a size mismatch or a stream error.
bool writePgm(const std::string& path, const std::vector<std::uint8_t>& pixels, int width, int height) {
  if (pixels.size() != static_cast<std::size_t>(width) * height) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P5\n" << width << ' ' << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

std::vector<std::uint8_t> readPgm(const std::string& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P5" || w != width || h != height || maxval != 255) return {};
  // The single white-space byte P5 allows after maxval.
  in.get();  // the one white-space character before the pixels
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  if (!in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()))) return {};
  return pixels;
}

}  // namespace qor::sim
