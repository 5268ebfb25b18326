/*
 * Computes the edit distance of two 16-bit symbol sequences by dynamic programming, keeping one
 * row over the shorter sequence and rewriting it in place for each symbol of the longer.
 */
#include "core/index/navgraph/dist/dist_levenshtein.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velkan {

float DistLevenshtein::eval(std::span<const std::uint16_t> a,
                            std::span<const std::uint16_t> b) const {
  // One row over the shorter sequence keeps the memory at m + 1 cells.
  const bool a_shorter = a.size() < b.size();
  const std::span<const std::uint16_t> s = a_shorter ? b : a;
  const std::span<const std::uint16_t> t = a_shorter ? a : b;
  const std::size_t n = s.size();
  const std::size_t m = t.size();
  // s is the longer, so an empty s means both are empty; an empty t alone costs n.
  if (n == 0) {
    return 0.0f;
  }
  if (m == 0) {
    return static_cast<float>(n);
  }
  std::vector<std::uint64_t> row(m + 1);
  for (std::size_t j = 0; j <= m; ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint16_t x = s[i - 1];
    // diag keeps the previous row's value at j - 1 before it is overwritten; left is the new value
    // just written.
    std::uint64_t diag = row[0];
    row[0] = i;
    std::uint64_t left = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::uint64_t up = row[j];
      const std::uint64_t cost = x == t[j - 1] ? 0 : 1;
      const std::uint64_t next = std::min({diag + cost, left + 1, up + 1});
      row[j] = next;
      diag = up;
      left = next;
    }
  }
  return static_cast<float>(row[m]);
}

}  // namespace velkan
