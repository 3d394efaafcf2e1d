// Owning holders of a matrix (with a row table) and of an array. Their users check the storage,
// the size and the row or index before use (CheckRow / CheckIndex), which raise the standard
// range error.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

#include "orminth/support/CLogicError.h"

namespace imgStd {

template <class T = int>
class matrixPtr {
 public:
  matrixPtr() = default;
  matrixPtr(const matrixPtr&) = delete;
  matrixPtr& operator=(const matrixPtr&) = delete;
  virtual ~matrixPtr() = default;

  // Frees what it held, then allocates rows x cols zeroed elements and the row table.
  void Allocate(int rows, int cols) {
    Free();
    const std::int64_t total = static_cast<std::int64_t>(rows) * cols;
    if (rows < 0 || cols < 0 || total >= (std::int64_t{1} << 30)) RaiseOutOfMemory();
    try {
      m_data.reset(new T[static_cast<std::size_t>(total)]());
      m_rowTable.reset(new T*[static_cast<std::size_t>(rows)]);
    } catch (const std::bad_alloc&) {
      Free();
      RaiseOutOfMemory();
    }
    m_rows = rows;
    m_cols = cols;
    for (int r = 0; r < rows; ++r) m_rowTable[r] = m_data.get() + static_cast<std::int64_t>(r) * cols;
  }

  void Free() noexcept {
    m_data.reset();
    m_rowTable.reset();
    m_rows = m_cols = 0;
  }

  // Storage present, size positive and row inside the matrix; otherwise "Matrix range error".
  void CheckRow(int row) const {
    if (!m_data || m_rows <= 0 || m_cols <= 0 || row < 0 || row >= m_rows)
      throw std::out_of_range("Matrix range error");
  }

  T* operator[](int row) const noexcept { return m_rowTable[row]; }
  T** Rows() const noexcept { return m_rowTable.get(); }
  T* Data() const noexcept { return m_data.get(); }
  std::int32_t RowCount() const noexcept { return m_rows; }

 private:
  std::unique_ptr<T[]> m_data;
  std::unique_ptr<T*[]> m_rowTable;
  std::int32_t m_rows = 0;
  std::int32_t m_cols = 0;
};

template <class T>
class arrayPtr {
 public:
  arrayPtr() = default;
  explicit arrayPtr(int count) { Allocate(count); }
  arrayPtr(const arrayPtr&) = delete;
  arrayPtr& operator=(const arrayPtr&) = delete;
  virtual ~arrayPtr() = default;

  // Frees what it held, then allocates count zeroed elements.
  void Allocate(int count) {
    Free();
    const std::int64_t limit = sizeof(T) >= 4 ? (std::int64_t{1} << 30) : (std::int64_t{1} << 31) - 1;
    if (count < 0 || count >= limit) RaiseOutOfMemory();
    try {
      m_data.reset(new T[static_cast<std::size_t>(count)]());
    } catch (const std::bad_alloc&) {
      Free();
      RaiseOutOfMemory();
    }
    m_count = count;
  }

  void Free() noexcept {
    m_data.reset();
    m_count = 0;
  }

  // Storage present, size positive and index inside the array; otherwise "Array range error".
  void CheckIndex(int index) const {
    if (!m_data || m_count <= 0 || index < 0 || index >= m_count) throw std::out_of_range("Array range error");
  }

  T& operator[](int index) const noexcept { return m_data[index]; }
  T* Data() const noexcept { return m_data.get(); }
  std::int32_t Count() const noexcept { return m_count; }

 private:
  std::unique_ptr<T[]> m_data;
  std::int32_t m_count = 0;
};

}  // namespace imgStd
