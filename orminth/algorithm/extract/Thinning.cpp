// Small background islands are filled, then ridges are peeled to one-pixel lines.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orminth/algorithm/Sse2.h"

#include "orminth/algorithm/extract/CNidFtrExtract.h"
#include "orminth/algorithm/extract/ToolkitRegions.h"
#include "orminth/support/CLogicError.h"

namespace ridIZA {

namespace {

constexpr int kSmallHole = 30;
constexpr int kThinIterations = 6;

constexpr std::array<unsigned char, 256> BuildThinningTable() {
  std::array<unsigned char, 256> t{};
  for (int code :
       {0x01, 0x03, 0x07, 0x0F, 0x1C, 0x1E, 0x1F, 0x27, 0x2F, 0x3C, 0x3E, 0x40, 0x60, 0x70, 0x78, 0x7C, 0x81,
        0x83, 0x87, 0x8F, 0x9C, 0x9E, 0xA7, 0xBC, 0xC0, 0xC1, 0xC3, 0xC7, 0xE0, 0xE1, 0xE3, 0xF0, 0xF1, 0xF8})
    t[code] = 1;
  return t;
}

constexpr std::array<unsigned char, 256> kThinningTable = BuildThinningTable();

// ---- thinning on rows of background bits (images of 0 and 255 only) ----

using Word = std::uint64_t;
constexpr int kMaxWords = kMaxWorkSide / 64;

// The thinning table as a Boolean function of the eight neighbour planes (a set bit: that
// neighbour is background), for 64 pixels at once.
constexpr Word Deletable(Word n, Word ne, Word e, Word se, Word s, Word sw, Word w, Word nw) {
  const Word nn = ~n, nne = ~ne, ne_ = ~e, nse = ~se, ns = ~s, nsw = ~sw, nw_ = ~w, nnw = ~nw;
  return (e & n & ne & nw_ & ((ns & (nnw | nse | nsw)) | (se & nnw & nsw))) |
         (e & s & se & nn & ((nw_ & (nne | nnw | nsw)) | (sw & nne & nnw))) |
         (n & nw & ns & nse & ((ne & nsw) | (w & ne_))) | (sw & w & ne_ & nne & ((nw & nse) | (s & nn))) |
         (ne_ & nse & ns & ((n & nsw & nw_) | (w & nn & nne)));
}

constexpr bool DeletableMatchesTable() {
  for (int code = 0; code < 256; ++code) {
    auto plane = [code](int b) { return (code >> b) & 1 ? ~Word{0} : Word{0}; };
    const Word d = Deletable(plane(0), plane(1), plane(2), plane(3), plane(4), plane(5), plane(6), plane(7));
    if ((d != 0) != (kThinningTable[code] != 0) || (d != 0 && d != ~Word{0})) return false;
  }
  return true;
}
static_assert(DeletableMatchesTable());

// ---- hole removal by runs ----

// Sets bit x of `bits` where row[x] is 255; false when the row holds a value other than 0 and
// 255 (such images take the plain fill path, whose marker values could meet them).
bool BackgroundBits(const unsigned char* row, int w, std::uint64_t* bits) {
  const int words = (w + 63) / 64;
  std::fill(bits, bits + words, std::uint64_t{0});
  int x = 0;
  bool binary = true;
#if QOR_USE_SSE2
  const __m128i ones = _mm_set1_epi8(-1), zero = _mm_setzero_si128();
  __m128i other = zero;
  for (; x + 16 <= w; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128i bg = _mm_cmpeq_epi8(v, ones);
    other = _mm_or_si128(other, _mm_andnot_si128(_mm_or_si128(bg, _mm_cmpeq_epi8(v, zero)), ones));
    bits[x >> 6] |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(bg))) << (x & 63);
  }
  binary = _mm_movemask_epi8(other) == 0;
#endif
  for (; x < w; ++x) {
    if (row[x] == 255)
      bits[x >> 6] |= std::uint64_t{1} << (x & 63);
    else if (row[x] != 0)
      binary = false;
  }
  return binary;
}

// 4-connected background regions as unions of row runs: two runs of neighbouring rows belong
// together when their columns overlap. The region found from any seed is the same set of
// pixels, so this gives exactly what filling region by region gives.
struct RunRegions {
  std::vector<std::int16_t> start, end;  // columns, end inclusive
  std::vector<std::int32_t> parent;      // always a smaller index than the run itself, or itself

  int Find(int i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void Unite(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    parent[b] = a;
  }
};

}  // namespace

void CNidFtrExtract::NeighbourCode(int x, int y, unsigned char* const* image, unsigned char* code) {
  if (code == nullptr) return;
  const unsigned char* up = image[y - 1];
  const unsigned char* mid = image[y];
  const unsigned char* down = image[y + 1];
  *code =
      static_cast<unsigned char>((up[x] & 0x01) | (up[x + 1] & 0x02) | (mid[x + 1] & 0x04) | (down[x + 1] & 0x08) |
                                 (down[x] & 0x10) | (down[x - 1] & 0x20) | (mid[x - 1] & 0x40) | (up[x - 1] & 0x80));
}

void CNidFtrExtract::NeighbourCodeRotated(int x, int y, unsigned char* const* image, unsigned char* code) {
  if (code == nullptr) return;
  const unsigned char* up = image[y - 1];
  const unsigned char* mid = image[y];
  const unsigned char* down = image[y + 1];
  *code =
      static_cast<unsigned char>((down[x] & 0x01) | (down[x - 1] & 0x02) | (mid[x - 1] & 0x04) | (up[x - 1] & 0x08) |
                                 (up[x] & 0x10) | (up[x + 1] & 0x20) | (mid[x + 1] & 0x40) | (down[x + 1] & 0x80));
}

int CNidFtrExtract::deleteSmallHole(BinaryImage image) {
  const int h = m_height, w = m_width;
  const int words = (w + 63) / 64;
  RunRegions rr;
  rr.start.reserve(static_cast<std::size_t>(h) * 32);
  rr.end.reserve(rr.start.capacity());
  std::vector<std::int32_t> rowFirst(static_cast<std::size_t>(h) + 1, 0);
  std::uint64_t bits[kMaxWorkSide / 64];
  bool binary = w <= kMaxWorkSide;
  for (int y = 0; y < h && binary; ++y) {
    rowFirst[y] = static_cast<std::int32_t>(rr.start.size());
    binary = BackgroundBits(image[y], w, bits);
    // Run starts are set bits whose left neighbour is clear, run ends set bits whose right
    // neighbour is clear; both come out in column order.
    std::uint64_t carry = 0;
    for (int k = 0; k < words; ++k) {
      const std::uint64_t b = bits[k], next = k + 1 < words ? bits[k + 1] : 0;
      std::uint64_t starts = b & ~((b << 1) | carry);
      std::uint64_t ends = b & ~((b >> 1) | (next << 63));
      carry = b >> 63;
      for (; starts != 0; starts &= starts - 1)
        rr.start.push_back(static_cast<std::int16_t>(k * 64 + __builtin_ctzll(starts)));
      for (; ends != 0; ends &= ends - 1) rr.end.push_back(static_cast<std::int16_t>(k * 64 + __builtin_ctzll(ends)));
    }
  }
  if (!binary) {
    // Other values than 0 and 255: fill region by region as the markers demand.
    imgStd::ImageToolkit tk;
    tk.Init(h, w);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (image[y][x] != 255) continue;
        std::int32_t count = 0;
        imgStd::FloodFillRegion(tk, image, y, x, 255, 2, &count);
        if (count < kSmallHole) imgStd::FloodFillRegion(tk, image, y, x, 2, 0, nullptr);
      }
    }
    for (int i = 0; i < m_pixelCount; ++i)
      if (image[0][i] != 0) image[0][i] = 255;
    return 0;
  }
  rowFirst[h] = static_cast<std::int32_t>(rr.start.size());
  const int runs = rowFirst[h];
  rr.parent.resize(runs);
  for (int i = 0; i < runs; ++i) rr.parent[i] = i;
  for (int y = 1; y < h; ++y) {
    int i = rowFirst[y - 1], j = rowFirst[y];
    const int iEnd = rowFirst[y], jEnd = rowFirst[y + 1];
    while (i < iEnd && j < jEnd) {
      if (rr.start[i] <= rr.end[j] && rr.start[j] <= rr.end[i]) rr.Unite(i, j);
      if (rr.end[i] < rr.end[j])
        ++i;
      else
        ++j;
    }
  }
  // Parents point to smaller indexes, so one pass in index order links every run to its root,
  // and meets each root before the other runs of its region (which start its size).
  std::unique_ptr<std::int32_t[]> size(new std::int32_t[static_cast<std::size_t>(std::max(runs, 1))]);
  for (int i = 0; i < runs; ++i) {
    rr.parent[i] = rr.parent[rr.parent[i]];
    const int length = rr.end[i] - rr.start[i] + 1;
    if (rr.parent[i] == i)
      size[i] = length;
    else
      size[rr.parent[i]] += length;
  }
  for (int y = 0; y < h; ++y)
    for (int i = rowFirst[y]; i < rowFirst[y + 1]; ++i)
      if (size[rr.parent[i]] < kSmallHole)
        std::memset(image[y] + rr.start[i], 0, static_cast<std::size_t>(rr.end[i] - rr.start[i] + 1));
  return 0;
}

namespace {

// Ridge pixels of one row that a sub-pass deletes, decided from the rows as they stood when the
// sub-pass began (`up`, `mid`, `down`); columns 1 .. w - 2. Returns the number written to `cols`.
template <bool kRotated>
int RowDeletions(const unsigned char* up, const unsigned char* mid, const unsigned char* down, int w,
                 std::int16_t* cols) {
  int n = 0;
  int x = 1;
#if QOR_USE_SSE2
  alignas(16) unsigned char codes[16];
  auto bit = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
  const __m128i zero = _mm_setzero_si128();
  // Blocks of 16 columns; the last block ends at column w - 2 and skips the columns it shares
  // with the one before (decisions read only the unchanged rows, so the overlap is harmless).
  for (int done = 1; x <= w - 2 && w - 2 - 15 >= 1; x += 16) {
    if (x + 15 > w - 2) x = w - 2 - 15;
    auto at = [x](const unsigned char* row, int dx) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + dx));
    };
    const __m128i c = at(mid, 0);
    __m128i code;
    if (!kRotated)
      code = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_and_si128(at(up, 0), bit(0x01)), _mm_and_si128(at(up, 1), bit(0x02))),
                       _mm_or_si128(_mm_and_si128(at(mid, 1), bit(0x04)), _mm_and_si128(at(down, 1), bit(0x08)))),
          _mm_or_si128(_mm_or_si128(_mm_and_si128(at(down, 0), bit(0x10)), _mm_and_si128(at(down, -1), bit(0x20))),
                       _mm_or_si128(_mm_and_si128(at(mid, -1), bit(0x40)), _mm_and_si128(at(up, -1), bit(0x80)))));
    else
      code = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_and_si128(at(down, 0), bit(0x01)), _mm_and_si128(at(down, -1), bit(0x02))),
                       _mm_or_si128(_mm_and_si128(at(mid, -1), bit(0x04)), _mm_and_si128(at(up, -1), bit(0x08)))),
          _mm_or_si128(_mm_or_si128(_mm_and_si128(at(up, 0), bit(0x10)), _mm_and_si128(at(up, 1), bit(0x20))),
                       _mm_or_si128(_mm_and_si128(at(mid, 1), bit(0x40)), _mm_and_si128(at(down, 1), bit(0x80)))));
    // Code 0 is never deleted, so only ridge pixels with a background neighbour are looked up.
    unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(code, zero), _mm_cmpeq_epi8(c, zero))));
    m &= ~0u << (done - x);
    done = x + 16;
    if (m == 0) continue;
    _mm_store_si128(reinterpret_cast<__m128i*>(codes), code);
    do {
      const int i = __builtin_ctz(m);
      m &= m - 1;
      if (kThinningTable[codes[i]] != 0) cols[n++] = static_cast<std::int16_t>(x + i);
    } while (m != 0);
  }
#endif
  for (; x <= w - 2; ++x) {
    if (mid[x] != 0) continue;
    const int code = kRotated ? (down[x] & 0x01) | (down[x - 1] & 0x02) | (mid[x - 1] & 0x04) | (up[x - 1] & 0x08) |
                                    (up[x] & 0x10) | (up[x + 1] & 0x20) | (mid[x + 1] & 0x40) | (down[x + 1] & 0x80)
                              : (up[x] & 0x01) | (up[x + 1] & 0x02) | (mid[x + 1] & 0x04) | (down[x + 1] & 0x08) |
                                    (down[x] & 0x10) | (down[x - 1] & 0x20) | (mid[x - 1] & 0x40) | (up[x - 1] & 0x80);
    if (kThinningTable[code] != 0) cols[n++] = static_cast<std::int16_t>(x);
  }
  return n;
}

// One sub-pass in place: the deletions of a row are applied after they are decided, and the row
// above is read from a saved copy when it changed, so every decision sees the image as it stood
// when the sub-pass began (the same as deciding from one image and deleting into another).
template <bool kRotated>
int SubPass(unsigned char* const* image, int h, int w, unsigned char* flags) {
  unsigned char saved[2][kMaxWorkSide];
  std::int16_t cols[kMaxWorkSide];
  int changed = 0, slot = 0;
  const unsigned char* above = h > 0 ? image[0] : nullptr;  // row y - 1 as the sub-pass found it
  for (int y = 1; y <= h - 2; ++y) {
    unsigned char* row = image[y];
    if (flags[y] != 0) {
      above = row;
      continue;
    }
    flags[y] = 1;
    const int n = RowDeletions<kRotated>(above, row, image[y + 1], w, cols);
    if (n == 0) {
      above = row;
      continue;
    }
    std::memcpy(saved[slot], row, static_cast<std::size_t>(w));
    above = saved[slot];
    slot ^= 1;
    for (int i = 0; i < n; ++i) row[cols[i]] = 255;
    changed += n;
    flags[y] = 0;
  }
  return changed;
}

// One sub-pass over the background bits: row y is bg[y * stride + k], k = 0 .. words - 1, with
// a zero word before and after each row. Rows are decided from the rows as they stood when the
// sub-pass began (the row above is kept before its deletions are applied).
template <bool kRotated>
bool BitSubPass(Word* bg, int h, int words, int stride, const Word* valid, unsigned char* flags,
                unsigned char* touched) {
  // The row above as the sub-pass found it: the row itself, or a saved copy once it changed
  // (with the zero words around it).
  Word saved[2][kMaxWords + 2] = {}, del[kMaxWords];
  int slot = 0;
  const Word* above = bg + 1;
  bool changed = false;
  for (int y = 1; y <= h - 2; ++y) {
    Word* row = bg + static_cast<std::size_t>(y) * stride + 1;
    const Word* down = row + stride;
    if (flags[y] != 0) {
      above = row;
      continue;
    }
    flags[y] = 1;
    Word any = 0;
    for (int k = 0; k < words; ++k) {
      // Planes of the neighbours at x + 1 and x - 1 (bit x of word k is column 64 k + x).
      auto east = [k](const Word* p) { return (p[k] >> 1) | (p[k + 1] << 63); };
      auto west = [k](const Word* p) { return (p[k] << 1) | (p[k - 1] >> 63); };
      const Word n = above[k], ne = east(above), nw = west(above);
      const Word e = east(row), w = west(row);
      const Word s = down[k], se = east(down), sw = west(down);
      // The rotated code reads the neighbourhood turned by 180 degrees.
      const Word d = kRotated ? Deletable(s, sw, w, nw, n, ne, e, se) : Deletable(n, ne, e, se, s, sw, w, nw);
      del[k] = d & ~row[k] & valid[k];
      any |= del[k];
    }
    if (any == 0) {
      above = row;
      continue;
    }
    std::memcpy(saved[slot] + 1, row, sizeof(Word) * words);
    above = saved[slot] + 1;
    slot ^= 1;
    for (int k = 0; k < words; ++k) row[k] |= del[k];
    flags[y] = 0;
    touched[y] = 1;
    changed = true;
  }
  return changed;
}

// Eight pixels of 0 or 255 from eight background bits.
constexpr std::array<std::uint64_t, 256> kByteExpand = [] {
  std::array<std::uint64_t, 256> t{};
  for (int b = 0; b < 256; ++b)
    for (int i = 0; i < 8; ++i)
      if ((b >> i) & 1) t[b] |= std::uint64_t{0xFF} << (8 * i);
  return t;
}();

}  // namespace

int CNidFtrExtract::ThinRidges(BinaryImage image, ScratchImage scratch) {
  if (image == nullptr || scratch == nullptr || image[0] == nullptr || scratch[0] == nullptr)
    imgStd::RaiseLogicError(imgStd::err::kToolkit);
  const int h = m_height, w = m_width;
  unsigned char flags1[kMaxWorkSide] = {};
  unsigned char flags2[kMaxWorkSide] = {};
  int changed = 1;
  int iterationsLeft = kThinIterations;
  if (image[0] == scratch[0]) {
    // One image for both: every deletion is seen by the pixels visited after it.
    while (changed != 0) {
      --iterationsLeft;
      changed = 0;
      for (int pass = 0; pass < 2; ++pass) {
        unsigned char* flags = pass == 0 ? flags1 : flags2;
        for (int y = 1; y <= h - 2; ++y) {
          if (flags[y] != 0) continue;
          flags[y] = 1;
          for (int x = 1; x <= w - 2; ++x) {
            if (image[y][x] != 0) continue;
            unsigned char code = 0;
            if (pass == 0)
              NeighbourCode(x, y, image, &code);
            else
              NeighbourCodeRotated(x, y, image, &code);
            if (kThinningTable[code] != 0) {
              image[y][x] = 255;
              ++changed;
              flags[y] = 0;
            }
          }
        }
      }
      if (iterationsLeft == 0) break;
    }
    return 0;
  }
  // Images of 0 and 255 (all that hole removal leaves) are thinned 64 pixels at a time on rows
  // of background bits; any other value makes the codes depend on single bits of the pixel
  // values, which the byte sub-passes follow.
  const int words = (w + 63) / 64, stride = words + 2;
  // The bit rows live in the scratch image, whose content is ignored until it takes the
  // result (a work image has far more bytes than its bit rows need).
  const std::size_t bgWords = static_cast<std::size_t>(std::max(h, 0)) * stride + 2;
  std::vector<Word> ownBits;
  Word* bg = reinterpret_cast<Word*>(scratch[0]);
  if (reinterpret_cast<std::uintptr_t>(bg) % alignof(Word) != 0 ||
      bgWords * sizeof(Word) > static_cast<std::size_t>(std::max(m_pixelCount, 0))) {
    ownBits.resize(bgWords);
    bg = ownBits.data();
  }
  std::fill(bg, bg + bgWords, Word{0});
  bool binary = h >= 3 && w >= 3 && w <= kMaxWorkSide;
  for (int y = 0; y < h && binary; ++y)
    binary = BackgroundBits(image[y], w, bg + static_cast<std::size_t>(y) * stride + 1);
  if (binary) {
    Word valid[kMaxWords] = {};
    for (int x = 1; x <= w - 2; ++x) valid[x >> 6] |= Word{1} << (x & 63);
    unsigned char touched[kMaxWorkSide] = {};
    while (changed != 0) {
      --iterationsLeft;
      changed = BitSubPass<false>(bg, h, words, stride, valid, flags1, touched);
      changed |= BitSubPass<true>(bg, h, words, stride, valid, flags2, touched);
      if (iterationsLeft == 0) break;
    }
    // Back to pixels, eight at a time (little-endian stores), in the rows that lost any.
    for (int y = 1; y <= h - 2; ++y) {
      if (touched[y] == 0) continue;
      const Word* row = bg + static_cast<std::size_t>(y) * stride + 1;
      unsigned char* pixels = image[y];
      int x = 0;
      for (; x + 8 <= w; x += 8) {
        const std::uint64_t eight = kByteExpand[(row[x >> 6] >> (x & 63)) & 0xFF];
        std::memcpy(pixels + x, &eight, 8);
      }
      for (; x < w; ++x) pixels[x] = (row[x >> 6] >> (x & 63)) & 1 ? 255 : 0;
    }
  } else {
    while (changed != 0) {
      --iterationsLeft;
      changed = SubPass<false>(image, h, w, flags1);
      changed += SubPass<true>(image, h, w, flags2);
      if (iterationsLeft == 0) break;
    }
  }
  // Both images hold the skeleton on return.
  m_toolkit.CopyImage(image, scratch);
  return 0;
}

}  // namespace ridIZA
