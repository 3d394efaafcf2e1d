// Morphology and region tools of the image toolkit: skeleton clean-up, region fills, grey-level
// histograms and square maximum / minimum filters. Every operation works inside the toolkit's
// region of interest; images are row tables of the toolkit's size.
#pragma once

#include <cstdint>

#include "orminth/support/ImageToolkit.h"

namespace imgStd {

// Sequential thinning pass over a 0/1 skeleton: every line ends one pixel wide and 8-connected.
// `scratch` is a second image of the same size. Code 3 for a null image.
void SkeletonCleanup(const ImageToolkit& tk, unsigned char* const* skeleton, unsigned char* const* scratch);

// 4-connected breadth-first fill (neighbours below, right, above, left). Returns 3 without
// writing the count when the seed does not hold `oldValue`; else 0 and the number of pixels
// changed, seed included. The queue grows as needed, so any region size is filled.
int FloodFillRegion(const ImageToolkit& tk, unsigned char* const* image, int row, int col, int oldValue, int newValue,
                    std::int32_t* count);

// 8-connected breadth-first fill (south, south-east, east, ... south-west). Nothing changes and
// the count is not written when the seed does not hold `oldValue`.
void FloodFill8(const ImageToolkit& tk, unsigned char* const* image, int row, int col, int oldValue, int newValue,
                std::int32_t* count);

// Recursive 4-connected span fill that also measures the region: `area` counts the filled pixels,
// `edgeCount` the boundary. Nesting stops at depth 2,001 (the rest stays unfilled).
void ScanlineFill(const ImageToolkit& tk, unsigned char* const* image, int row, int col, int oldValue, int newValue,
                  std::int32_t* edgeCount, std::int32_t* area, int depth);

int Histogram(const ImageToolkit& tk, unsigned char* const* image, std::int32_t counts[256]);
int MaskedHistogram(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* mask,
                    std::int32_t counts[256]);

// Grey levels at which the cumulative counts from below and from above reach the given fractions
// (in 1/128) of `total` (computed when 0 or less). Code 5 when high ends below low.
void HistogramPercentiles(const std::int32_t counts[256], int lowFraction, int highFraction, int* low, int* high,
                          std::int32_t total);

// (2r + 1) x (2r + 1) maximum / minimum, a row pass into `scratch` and a column pass back.
void Dilate(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch, int radius);
void Erode(const ImageToolkit& tk, unsigned char* const* image, unsigned char* const* scratch, int radius);

}  // namespace imgStd
