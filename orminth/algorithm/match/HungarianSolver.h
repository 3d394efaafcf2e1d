// Maximum-weight one-to-one assignment of an integer score matrix (Kuhn-Munkres with row and
// column labels).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orminth/support/arrayPtr.h"
#include "orminth/support/matrixPtr.h"

namespace ridIZA {

class HungarianSolver {
 public:
  // Copies rows x columns values (row stride `stride`) into an n x n problem, n = max(rows, columns).
  void Setup(const std::int32_t* weights, int stride, int rows, int columns);
  void HungarianAssign();
  // Column paired with each of the first `rows` rows, or -1 (also for a pairing with a zero cell).
  void Extract(std::int32_t* out, int rows, int columns) const;
  void Release();

  int Size() const { return n; }

 private:
  std::int32_t& Weight(int r, int c) const { return matrix[r][c]; }
  // Edge states follow the weights in the same matrix: 0 none, 1 equality edge, 2 matched.
  std::int32_t& Edge(int r, int c) const { return matrix[n + r][c]; }

  void BuildEqualityGraph();
  bool Search();
  bool UpdateLabels();
  void Push(int r, int c);

  int n = 0;
  imgStd::matrixPtr<std::int32_t> matrix;  // 2n rows: weights, then edge states
  imgStd::arrayPtr<std::int32_t> rowLabel, colLabel;
  imgStd::matrixPtr<std::int32_t> pathRows, pathCols;  // the path as a flat list of cells
  int pathLength = 0;
  imgStd::arrayPtr<std::uint8_t> coveredRow, coveredCol, visitedRow;
  // Matched column of each row and row of each column (-1 when free), kept with the edge states.
  imgStd::arrayPtr<std::int32_t> rowMatch, colMatch;
};

}  // namespace ridIZA
