// A pool of equal two-dimensional working buffers in one block. Extraction stages take their
// images from a pool sized at configuration time instead of allocating per stage.
// A buffer is handed out as its row table: rows[r][c] addresses pixel (r, c); the pixels of one
// buffer are contiguous (rows[0] .. rows[0] + rows x cols).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "orminth/support/CLogicError.h"

namespace imgStd {

template <class T>
class CBlockMemBuff {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned char>);

 public:
  CBlockMemBuff() = default;
  CBlockMemBuff(const CBlockMemBuff&) = delete;
  CBlockMemBuff& operator=(const CBlockMemBuff&) = delete;
  virtual ~CBlockMemBuff() { Release(); }

  // Releases what the pool held, then lays out count free buffers of rows x cols.
  void Allocate(int rows, int cols, int count) {
    Release();
    const std::int64_t elements = static_cast<std::int64_t>(rows) * cols;
    const std::int64_t total = elements * count;
    const std::int64_t limit =
        std::is_same_v<T, int> ? (std::int64_t{1} << 30) : std::numeric_limits<std::int32_t>::max();
    if (rows < 0 || cols < 0 || count < 0 || total >= limit) RaiseOutOfMemory();
    const std::int64_t rowEntries = static_cast<std::int64_t>(count) * rows;
    try {
      m_block.reset(new T[static_cast<std::size_t>(total)]());
      m_rowTable.reset(new T*[static_cast<std::size_t>(rowEntries)]);
      m_firstRows.reset(new T*[static_cast<std::size_t>(count)]);
      m_rowTables.reset(new T**[static_cast<std::size_t>(count)]);
      m_inUse.reset(new std::int32_t[static_cast<std::size_t>(count)]());
    } catch (const std::bad_alloc&) {
      Release();
      RaiseOutOfMemory();
    }
    m_rows = rows;
    m_cols = cols;
    m_count = count;
    m_elements = static_cast<std::int32_t>(elements);
    m_taken = 0;
    for (std::int64_t r = 0; r < rowEntries; ++r) m_rowTable[r] = m_block.get() + r * cols;
    for (int j = 0; j < count; ++j) {
      m_rowTables[j] = m_rowTable.get() + static_cast<std::int64_t>(j) * rows;
      m_firstRows[j] = m_block.get() + static_cast<std::int64_t>(j) * elements;
      m_inUse[j] = 0;
    }
  }

  // Hands out the free buffer with the lowest index; out of memory when none is free.
  int Take(T**& holder) {
    T* first = nullptr;
    return TakeWithData(holder, first);
  }

  int TakeWithData(T**& holder, T*& firstRow) {
    if (m_taken >= m_count) RaiseOutOfMemory();
    for (int j = 0; j < m_count; ++j) {
      if (m_inUse[j] == 0) {
        m_inUse[j] = 1;
        ++m_taken;
        holder = m_rowTables[j];
        firstRow = m_firstRows[j];
        return j;
      }
    }
    RaiseOutOfMemory();
  }

  // Marks the holder's buffer free and nulls the holder; out of memory (nothing changed) when
  // the holder does not hold a handed-out buffer of this pool.
  void GiveBack(T**& holder) {
    for (int j = 0; j < m_count; ++j) {
      if (m_inUse[j] != 0 && m_rowTables[j] == holder) {
        m_inUse[j] = 0;
        --m_taken;
        holder = nullptr;
        return;
      }
    }
    RaiseOutOfMemory();
  }

  void Release() noexcept {
    m_block.reset();
    m_rowTable.reset();
    m_firstRows.reset();
    m_rowTables.reset();
    m_inUse.reset();
    m_elements = m_count = m_cols = m_rows = m_taken = 0;
  }

  // Whether holder is one of this pool's buffers that is handed out.
  bool Holds(T** holder) const noexcept {
    for (int j = 0; j < m_count; ++j)
      if (m_inUse[j] != 0 && m_rowTables[j] == holder) return true;
    return false;
  }

  std::int32_t Elements() const noexcept { return m_elements; }
  std::int32_t Count() const noexcept { return m_count; }
  std::int32_t Cols() const noexcept { return m_cols; }
  std::int32_t Rows() const noexcept { return m_rows; }
  std::int32_t Taken() const noexcept { return m_taken; }

 private:
  std::unique_ptr<T[]> m_block;
  std::unique_ptr<T*[]> m_rowTable;
  std::unique_ptr<T*[]> m_firstRows;
  std::unique_ptr<T**[]> m_rowTables;
  std::unique_ptr<std::int32_t[]> m_inUse;
  std::int32_t m_elements = 0;
  std::int32_t m_count = 0;
  std::int32_t m_cols = 0;
  std::int32_t m_rows = 0;
  std::int32_t m_taken = 0;
};

// Holds one buffer of a pool for a scope and gives it back on every way out, exceptions included,
// so that a failed stage leaves no buffer taken.
template <class T>
class CPoolLease {
 public:
  explicit CPoolLease(CBlockMemBuff<T>& pool) : m_pool(&pool) { pool.Take(m_rows); }
  CPoolLease(const CPoolLease&) = delete;
  CPoolLease& operator=(const CPoolLease&) = delete;
  ~CPoolLease() {
    if (m_rows && m_pool->Holds(m_rows)) m_pool->GiveBack(m_rows);
  }

  T** Rows() const noexcept { return m_rows; }
  T* Data() const noexcept { return m_rows ? m_rows[0] : nullptr; }
  T* operator[](int row) const noexcept { return m_rows[row]; }

 private:
  CBlockMemBuff<T>* m_pool;
  T** m_rows = nullptr;
};

}  // namespace imgStd
