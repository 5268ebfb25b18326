// Heaps and sorted lists of PointWithOrder.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/index/navgraph/hnsw/neighbour_list.h"
#include "core/index/navgraph/hnsw/point.h"
#include "platform/stable_sort.h"

namespace velkan {

// Max-heap: the greatest dist_to_ref on top.
template <class T>
void heap_push(std::vector<PointWithOrder<T>>& heap, PointWithOrder<T> entry) {
  heap.push_back(entry);
  std::push_heap(heap.begin(), heap.end());
}

template <class T>
PointWithOrder<T> heap_pop(std::vector<PointWithOrder<T>>& heap) {
  std::pop_heap(heap.begin(), heap.end());
  PointWithOrder<T> top = heap.back();
  heap.pop_back();
  return top;
}

// A search heap's entry: a distance and the point's dense number. Ordered by the distance
// alone, as PointWithOrder, so a heap of them takes the same steps as one of PointWithOrder.
struct Near {
  float dist_to_ref;
  std::uint32_t seq;

  friend bool operator<(const Near& a, const Near& b) noexcept {
    return a.dist_to_ref < b.dist_to_ref;
  }
};

inline void push_near(std::vector<Near>& heap, Near entry) {
  heap.push_back(entry);
  std::push_heap(heap.begin(), heap.end());
}

inline Near pop_near(std::vector<Near>& heap) {
  std::pop_heap(heap.begin(), heap.end());
  const Near top = heap.back();
  heap.pop_back();
  return top;
}

// Ascending order of a heap's entries, sorted in its own storage.
template <class T>
void heap_into_sorted(std::vector<PointWithOrder<T>>& heap) {
  std::sort_heap(heap.begin(), heap.end());
}

// The order of sorted lists: by dist_to_ref, with NaN (which valid distances never are)
// after everything, so that a damaged list cannot break a sort.
struct DistLess {
  template <class E>
  bool operator()(const E& a, const E& b) const noexcept {
    if (std::isnan(a.dist_to_ref)) return false;
    if (std::isnan(b.dist_to_ref)) return true;
    return a.dist_to_ref < b.dist_to_ref;
  }
};

// Ascending by dist_to_ref. A list already in order is left as it is (a reloaded list is
// dumped again byte for byte).
template <class E>
void sort_by_dist(E* first, E* last) {
  if (std::is_sorted(first, last, DistLess{})) return;
  velkan::sort_stable(first, last, DistLess{});
}

template <class T>
void sort_by_dist(std::vector<PointWithOrder<T>>& list) {
  sort_by_dist(list.data(), list.data() + list.size());
}

// Adds one entry to a list, which is then in ascending order as sort_by_dist would leave
// it: in an ordered list the entry goes after the entries of equal distance, without sorting
// the rest again.
inline void insert_by_dist(NeighbourList& list, Link entry) {
  const Link* first = list.begin();
  const Link* last = list.end();
  if (std::is_sorted(first, last, DistLess{})) {
    list.insert(static_cast<std::size_t>(std::upper_bound(first, last, entry, DistLess{}) - first),
                entry);
  } else {
    list.push_back(entry);
    sort_by_dist(list.data(), list.data() + list.size());
  }
}

}  // namespace velkan
