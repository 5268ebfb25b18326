// The scratch of one layer search: the set of points it has reached, keyed by their dense
// number in the store (a two-byte mark per point, set when it holds the current epoch, so
// clearing costs one increment and, once every 65,535 searches, one pass over the marks), and
// a buffer for the neighbours that one expansion reaches. Layer searches lease it
// (scratch_lease.h) and reuse it from call to call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/index/navgraph/hnsw/point_order.h"

namespace velkan {

class VisitedSet {
 public:
  // Starts a new, empty set.
  void clear() {
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }

  // Adds the point; false when it was already there. Runs for every neighbour a search
  // reaches: kept inline, with the rare growth apart.
  [[gnu::always_inline]] bool insert(std::uint32_t seq) {
    if (seq >= marks_.size()) [[unlikely]]
      grow(seq);
    if (marks_[seq] == epoch_) return false;
    marks_[seq] = epoch_;
    return true;
  }

  // Dense numbers of the neighbours newly reached by one expansion.
  std::vector<std::uint32_t> fresh;
  // The search's two heaps.
  std::vector<Near> candidates;
  std::vector<Near> result;

 private:
  [[gnu::noinline]] void grow(std::uint32_t seq) {
    marks_.resize(std::max<std::size_t>(std::size_t{seq} + 1, marks_.size() * 2), 0);
  }

  std::vector<std::uint16_t> marks_;
  std::uint16_t epoch_ = 0;
};

}  // namespace velkan
