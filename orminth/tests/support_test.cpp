/*
 * Tests the support types: CBlockMemBuff, a pool of equal 2-D buffers handed out by index and
 * refused with std::bad_alloc when empty or exhausted; CPoolLease, which holds one pool buffer for
 * a scope; matrixPtr and arrayPtr with their range checks; CLogicError codes and message tables;
 * and ImageToolkit's size, region and copy rules. Errors come either as standard exceptions or as
 * CLogicError codes, which CodeOf turns into ints.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "orminth/support/CBlockMemBuff.h"
#include "orminth/support/CLogicError.h"
#include "orminth/support/ImageToolkit.h"
#include "orminth/support/matrixPtr.h"

using namespace imgStd;

namespace {

// Returns the CLogicError code, or 0 when the call returns normally.
int CodeOf(const auto& fn) {
  try {
    fn();
  } catch (const CLogicError& e) {
    return e.Code();
  }
  return 0;
}

TEST(CBlockMemBuff, HandsOutLowestFreeIndexAndRefusesWhenExhausted) {
  CBlockMemBuff<unsigned char> pool;
  pool.Allocate(4, 3, 10);
  std::vector<unsigned char**> held(10);
  // Allocate takes rows, columns and buffer count; Take returns the lowest free index, so ten
  // takes give 0 to 9.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pool.Take(held[i]), i);
  unsigned char** extra = nullptr;
  // An exhausted pool throws std::bad_alloc rather than returning a null buffer.
  EXPECT_THROW(pool.Take(extra), std::bad_alloc);
  EXPECT_EQ(pool.Taken(), 10);
  // GiveBack clears the holder and frees index 3, which the next Take hands out before any higher
  // index.
  pool.GiveBack(held[3]);
  EXPECT_EQ(held[3], nullptr);
  EXPECT_EQ(pool.Take(extra), 3);
}

TEST(CBlockMemBuff, BuffersAreContiguousAndDisjoint) {
  CBlockMemBuff<int> pool;
  pool.Allocate(5, 7, 3);
  int** a = nullptr;
  int** b = nullptr;
  int* aData = nullptr;
  pool.TakeWithData(a, aData);
  pool.Take(b);
  EXPECT_EQ(pool.Elements(), 35);
  EXPECT_EQ(aData, a[0]);
  // Each buffer's rows share one block: with 7 columns row r starts 7r elements after row 0, and
  // the next buffer starts right after the 35 elements.
  for (int r = 0; r < 5; ++r) EXPECT_EQ(a[r], a[0] + r * 7);
  EXPECT_EQ(b[0], a[0] + 35);
  for (int i = 0; i < 35; ++i) aData[i] = 1;
  // Filling buffer a leaves b all zero, so buffers do not overlap and start zeroed.
  for (int i = 0; i < 35; ++i) EXPECT_EQ(b[0][i], 0);
}

TEST(CBlockMemBuff, GiveBackOfForeignOrNullHolderChangesNothing) {
  CBlockMemBuff<unsigned char> pool;
  CBlockMemBuff<unsigned char> other;
  pool.Allocate(2, 2, 2);
  other.Allocate(2, 2, 2);
  unsigned char** mine = nullptr;
  unsigned char** foreign = nullptr;
  pool.Take(mine);
  other.Take(foreign);
  unsigned char** none = nullptr;
  // A null holder or one from another pool is refused with std::bad_alloc, and the holder and both
  // counts stay as they were.
  EXPECT_THROW(pool.GiveBack(none), std::bad_alloc);
  unsigned char** const foreignBefore = foreign;
  EXPECT_THROW(pool.GiveBack(foreign), std::bad_alloc);
  EXPECT_EQ(foreign, foreignBefore);
  EXPECT_EQ(pool.Taken(), 1);
  EXPECT_EQ(other.Taken(), 1);
  // a buffer given back twice is no longer handed out
  pool.GiveBack(mine);
  EXPECT_EQ(pool.Taken(), 0);
  unsigned char** again = nullptr;
  EXPECT_EQ(pool.Take(again), 0);
}

TEST(CBlockMemBuff, AllocateFreesHandedOutBuffersAndEmptyPoolRefuses) {
  CBlockMemBuff<unsigned char> pool;
  unsigned char** h = nullptr;
  // Before Allocate both Take and GiveBack refuse.
  EXPECT_THROW(pool.Take(h), std::bad_alloc);
  EXPECT_THROW(pool.GiveBack(h), std::bad_alloc);
  pool.Allocate(3, 3, 2);
  pool.Take(h);
  pool.Take(h);
  // Allocating again drops buffers still handed out, so Taken is 0 and index 0 is free again.
  pool.Allocate(3, 3, 2);
  EXPECT_EQ(pool.Taken(), 0);
  EXPECT_EQ(pool.Take(h), 0);
  pool.Release();
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(pool.Rows(), 0);
  EXPECT_THROW(pool.Take(h), std::bad_alloc);
}

TEST(CBlockMemBuff, HugeIntPoolIsOutOfMemoryWithItsText) {
  CBlockMemBuff<int> pool;
  try {
    // The request is 2^30 ints; it fails with std::bad_alloc and "bad allocation", and the pool is
    // left empty.
    pool.Allocate(1 << 15, 1 << 15, 1);
    FAIL() << "no error";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  EXPECT_EQ(pool.Count(), 0);
}

TEST(CPoolLease, GivesBackOnException) {
  CBlockMemBuff<unsigned char> pool;
  pool.Allocate(2, 2, 2);
  try {
    // Each lease takes a buffer on construction and gives it back when unwinding destroys it.
    CPoolLease<unsigned char> a(pool);
    CPoolLease<unsigned char> b(pool);
    EXPECT_EQ(pool.Taken(), 2);
    throw CLogicError(3, "A");
  } catch (const CLogicError&) {
  }
  EXPECT_EQ(pool.Taken(), 0);
}

TEST(MatrixAndArray, AllocateAndRangeChecks) {
  matrixPtr<int> m;
  // An unallocated matrix has no rows, so row 0 is already out of range.
  EXPECT_THROW(m.CheckRow(0), std::out_of_range);
  m.Allocate(3, 4);
  // Rows are laid out one after another, so row 2 of a 4-column matrix starts 8 elements in.
  EXPECT_EQ(m[2], m.Data() + 8);
  EXPECT_NO_THROW(m.CheckRow(2));
  try {
    m.CheckRow(3);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Matrix range error");
  }
  // A failed Allocate leaves the matrix with no rows.
  EXPECT_THROW(m.Allocate(1 << 15, 1 << 15), std::bad_alloc);
  EXPECT_EQ(m.RowCount(), 0);

  arrayPtr<int> a(5);
  EXPECT_EQ(a.Count(), 5);
  // A sized arrayPtr starts zero-filled.
  EXPECT_EQ(a[4], 0);
  try {
    a.CheckIndex(5);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Array range error");
  }
  arrayPtr<unsigned char> b;
  EXPECT_THROW(b.CheckIndex(0), std::out_of_range);
  b.Allocate(3);
  EXPECT_NO_THROW(b.CheckIndex(2));
}

TEST(CLogicError, CodesAndMessageTables) {
  // Each table maps a code to a message; codes without a text give an empty string.
  EXPECT_STREQ(ToolkitMessage(3), "A");
  EXPECT_STREQ(ToolkitMessage(5), "");
  EXPECT_STREQ(LogicMessage(21), "A");
  EXPECT_STREQ(LogicMessage(23), "");
  try {
    // The thrown CLogicError is catchable as std::logic_error with its message as what(), and a
    // copy keeps the code.
    RaiseLogicError(20);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "A");
    ASSERT_NE(dynamic_cast<const CLogicError*>(&e), nullptr);
    const CLogicError copy(*dynamic_cast<const CLogicError*>(&e));
    EXPECT_EQ(copy.Code(), 20);
  }
  EXPECT_EQ(CodeOf([] { RaiseLogicError(5); }), 5);
}

TEST(ImageToolkit, InitAndRegion) {
  ImageToolkit t;
  EXPECT_EQ(t.PixelCount(), 0);
  // Init takes rows then columns; the region starts as the whole image.
  t.Init(360, 256);
  EXPECT_EQ(t.PixelCount(), 92160);
  EXPECT_EQ(t.MaxRadius(), 127);
  EXPECT_EQ(t.X0(), 0);
  EXPECT_EQ(t.Y0(), 0);
  EXPECT_EQ(t.X1(), 256);
  EXPECT_EQ(t.Y1(), 360);
  EXPECT_EQ(CodeOf([&] { t.SetRoi(0, 0, 256, 360); }), 0);

  struct Roi {
    int x0, y0, x1, y1, code;
  };
  // SetRoi takes x0, y0, x1, y1; reversed, negative or too-large bounds give code 3, while an
  // empty region such as 5,6 to 5,6 is accepted.
  for (const Roi& r : {Roi{10, 0, 5, 360, 3}, Roi{0, 0, 257, 360, 3}, Roi{0, 0, 256, 361, 3}, Roi{-1, 0, 5, 5, 3},
                       Roi{0, 7, 5, 6, 3}, Roi{5, 6, 5, 6, 0}}) {
    EXPECT_EQ(CodeOf([&] { t.SetRoi(r.x0, r.y0, r.x1, r.y1); }), r.code)
        << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1;
  }
  // SetRoiBounds takes y0, y1, x0, x1, an order unlike SetRoi's.
  t.SetRoiBounds(1, 2, 3, 4);
  EXPECT_EQ(t.Y0(), 1);
  EXPECT_EQ(t.Y1(), 2);
  EXPECT_EQ(t.X0(), 3);
  EXPECT_EQ(t.X1(), 4);

  ImageToolkit big;
  // 8193 rows and negative columns are refused with code 3, while 8192 rows with 0 columns are
  // accepted.
  EXPECT_EQ(CodeOf([&] { big.Init(8193, 10); }), 3);
  EXPECT_EQ(CodeOf([&] { big.Init(10, -1); }), 3);
  EXPECT_EQ(CodeOf([&] { big.Init(8192, 0); }), 0);
}

TEST(ImageToolkit, CopyImage) {
  ImageToolkit t;
  t.Init(3, 4);
  CBlockMemBuff<unsigned char> pool;
  pool.Allocate(3, 4, 2);
  unsigned char** src = nullptr;
  unsigned char** dst = nullptr;
  pool.Take(src);
  pool.Take(dst);
  for (int i = 0; i < 12; ++i) src[0][i] = static_cast<unsigned char>(i + 1);
  // CopyImage copies rows x columns pixels as set by Init, here 12.
  t.CopyImage(src, dst);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(dst[0][i], i + 1);
  // A null source or destination gives code 3.
  EXPECT_EQ(CodeOf([&] { t.CopyImage(nullptr, dst); }), 3);
  EXPECT_EQ(CodeOf([&] { t.CopyImage(src, nullptr); }), 3);
}

}  // namespace
