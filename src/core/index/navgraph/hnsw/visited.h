// The set of points a layer search has reached. Points are keyed by their dense number in
// the store (one mark per point, set when it holds the current epoch, so clearing costs one
// increment); a point without one is keyed by its PointId. Layer searches lease their table
// (scratch_lease.h) and reuse it from call to call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/index/navgraph/hnsw/point.h"
#include "core/index/navgraph/hnsw/point_id.h"

namespace velkan {

class VisitedSet {
 public:
  // Starts a new, empty set.
  void clear() {
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
    odd_.clear();
  }

  // Adds the point; false when it was already there.
  template <class P>
  bool insert(std::uint32_t seq, const P* point) {
    if (seq == kNoSeq) [[unlikely]] {
      return odd_.insert(point->p_id).second;
    }
    if (seq >= marks_.size()) marks_.resize(std::max<std::size_t>(seq + 1, marks_.size() * 2), 0);
    if (marks_[seq] == epoch_) return false;
    marks_[seq] = epoch_;
    return true;
  }

 private:
  std::vector<std::uint32_t> marks_;
  std::uint32_t epoch_ = 0;
  std::unordered_set<PointId, PointIdHash> odd_;
};

}  // namespace velkan
