// Window filters of the image toolkit: running-sum box means and sums over a square window
// clipped at the toolkit's region of interest. Images are row tables of the toolkit's size;
// pixels outside the region are not written. Each costs a constant number of additions per pixel
// whatever the radius.
#pragma once

#include <cstdint>

#include "orminth/support/ImageToolkit.h"

namespace imgStd {

// Truncated mean of the window. Radius 0 copies the whole image. Code 3 for a null image or a
// radius outside 0..MaxRadius().
int BoxFilter(const ImageToolkit& tk, unsigned char* const* src, unsigned char* const* dst, int radius);

// Rounded mean of the window pixels whose value is not `excluded`, written only where the guide
// pixel is not `skip`. Radius 0 copies the whole source.
int MaskedBoxFilter(const ImageToolkit& tk, unsigned char* const* guide, unsigned char* const* src, int excluded,
                    int skip, unsigned char* const* dst, int radius);

// Window sums (not divided).
int BoxSum(const ImageToolkit& tk, unsigned char* const* src, std::int32_t* const* dst, int radius);
// Texture image: 255 where the spread between the 9th smallest and 9th largest value of the
// (2r + 1)-square window (shifted inside the region at its edges) is large against the global
// grey range, else 0; 0 outside the region. The range comes from the histogram (masked when a
// mask is given) at the low and high fractions (in 1/128); its width goes to *range when given.
// Code 5 when the bounds cross; code 3, with the destination all 1, when they meet.
int RankContrastFilter(const ImageToolkit& tk, unsigned char* const* src, unsigned char* const* dst,
                       unsigned char* const* mask, int lowFraction, int highFraction, int radius, int divisor,
                       int* range);

int BoxSumInt(const ImageToolkit& tk, std::int32_t* const* src, std::int32_t* const* dst, int radius);

}  // namespace imgStd
