// The set of points a layer search has reached, keyed by PointId. Ranks are dense per
// layer, so each layer gets an array of marks indexed by rank; a mark counts as set when
// it holds the current epoch, so clearing costs one increment. One table per thread,
// reused from call to call.
#pragma once

#include <array>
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
      for (auto& marks : marks_) std::fill(marks.begin(), marks.end(), 0);
      epoch_ = 1;
    }
    odd_.clear();
  }

  // Adds the id; false when it was already there.
  bool insert(PointId id) {
    if (id.rank < 0 || id.layer >= NB_MAX_LAYER) [[unlikely]] {
      return odd_.insert(id).second;
    }
    auto& marks = marks_[id.layer];
    auto rank = static_cast<std::size_t>(id.rank);
    if (rank >= marks.size()) marks.resize(std::max(rank + 1, marks.size() * 2), 0);
    if (marks[rank] == epoch_) return false;
    marks[rank] = epoch_;
    return true;
  }

  static VisitedSet& for_this_thread() {
    thread_local VisitedSet set;
    return set;
  }

 private:
  std::array<std::vector<std::uint32_t>, NB_MAX_LAYER> marks_;
  std::uint32_t epoch_ = 0;
  // Ids outside the dense range never come from a valid graph; kept apart all the same.
  std::unordered_set<PointId, PointIdHash> odd_;
};

}  // namespace velkan
