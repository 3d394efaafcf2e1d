// Post-processing of a captured image and its BMP file form. In-place operations on a caller
// buffer of 8-bit grey pixels, row-major, top row first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::velatrix {

inline constexpr int kImageWidth = 256;
inline constexpr int kImageHeight = 360;
inline constexpr std::size_t kImageBytes = 256 * 360;  // 92,160
inline constexpr std::size_t kBmpHeaderBytes = 1078;

// The size of the BMP file of a width x height image (93,238 for 256 x 360).
std::size_t BmpFileSize(int width, int height);

// Smooths in place, row by row, each pixel replaced at once; answers 0.
int SmoothImage(std::uint8_t* image, int width, int height);

// Shifts brightness and stretches contrast in place (settings 0 to 255).
void AdjustBrightContrast(std::uint8_t* image, int width, int height, double contrast, double brightness);

// Turns the image at the start of buffer into a BMP file there; the buffer must hold
// BmpFileSize(width, height) bytes. Answers 0.
int BuildBmp(std::uint8_t* buffer, int width, int height);

}  // namespace qor::velatrix
