// Exact neighbours for recall. This file is compiled for the machine that runs it (see
// CMakeLists.txt) but keeps the project's exact arithmetic: each distance is one sum in element
// order, the same sum as velkan's L2 before the root, so ties fall the same way.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "bench_common.h"

namespace bench {
namespace {

// Queries per block, one per SIMD lane; data rows measured side by side against one block.
constexpr std::size_t kLanes = 16;
constexpr std::size_t kRows = 4;
// Blocks per task: they share each tile of data rows while it is in cache.
constexpr std::size_t kBlocks = 4;
constexpr std::size_t kTileBytes = 256 * 1024;

// One query per lane; each lane's sum is its own, in element order.
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

Lanes zero() {
  Lanes z;
  for (std::size_t l = 0; l < kLanes; ++l) z[l] = -0.0f;
  return z;
}

using Hit = std::pair<float, std::uint32_t>;

// Keeps the k smallest hits in a max-heap.
void offer(std::vector<Hit>& heap, Hit hit) {
  if (heap.size() < kK) {
    heap.push_back(hit);
    std::push_heap(heap.begin(), heap.end());
  } else if (hit < heap.front()) {
    std::pop_heap(heap.begin(), heap.end());
    heap.back() = hit;
    std::push_heap(heap.begin(), heap.end());
  }
}

}  // namespace

std::vector<std::uint32_t> ground_truth(const Matrix& data, const Matrix& queries,
                                        std::size_t threads) {
  const std::size_t dim = data.dim;
  const std::size_t per_task = kLanes * kBlocks;
  const std::size_t tasks = (queries.rows + per_task - 1) / per_task;
  const std::size_t tile = std::max<std::size_t>(kRows, kTileBytes / (dim * sizeof(float)));
  std::vector<std::uint32_t> truth(queries.rows * kK);
  parallel_for(tasks, threads, [&](std::size_t task) {
    const std::size_t q0 = task * per_task;
    const std::size_t nq = std::min(per_task, queries.rows - q0);
    // Block b, element i, lane l at (b * dim + i) * kLanes + l: element-major.
    std::vector<float> qt(kBlocks * dim * kLanes, 0.0f);
    for (std::size_t q = 0; q < nq; ++q) {
      const std::size_t b = q / kLanes;
      for (std::size_t i = 0; i < dim; ++i) {
        qt[(b * dim + i) * kLanes + q % kLanes] = queries.row(q0 + q)[i];
      }
    }
    std::vector<std::vector<Hit>> best(nq);
    const std::size_t nblocks = (nq + kLanes - 1) / kLanes;
    for (std::size_t t0 = 0; t0 < data.rows; t0 += tile) {
      const std::size_t t1 = std::min(data.rows, t0 + tile);
      for (std::size_t b = 0; b < nblocks; ++b) {
        const float* qb = qt.data() + b * dim * kLanes;
        const std::size_t lanes = std::min(kLanes, nq - b * kLanes);
        for (std::size_t r0 = t0; r0 < t1; r0 += kRows) {
          const std::size_t rows = std::min(kRows, t1 - r0);
          Lanes acc[kRows];
          for (Lanes& a : acc) a = zero();
          const float* x = data.values.data() + r0 * dim;
          for (std::size_t i = 0; i < dim; ++i) {
            Lanes q;
            std::memcpy(&q, qb + i * kLanes, sizeof q);
            for (std::size_t r = 0; r < kRows; ++r) {
              // Rows past the tile repeat its last row; their sums are dropped below.
              const Lanes d = q - x[std::min(r, rows - 1) * dim + i];
              acc[r] += d * d;
            }
          }
          for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t l = 0; l < lanes; ++l) {
              const float d = acc[r][l];
              offer(best[b * kLanes + l], {d, static_cast<std::uint32_t>(r0 + r)});
            }
          }
        }
      }
    }
    for (std::size_t q = 0; q < nq; ++q) {
      for (std::size_t j = 0; j < best[q].size(); ++j) truth[(q0 + q) * kK + j] = best[q][j].second;
    }
  });
  return truth;
}

}  // namespace bench
