// Heaps and sorted lists of PointWithOrder.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/index/navgraph/hnsw/point.h"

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

// Ascending order of a heap's entries, sorted in its own storage.
template <class T>
void heap_into_sorted(std::vector<PointWithOrder<T>>& heap) {
  std::sort_heap(heap.begin(), heap.end());
}

// The order of sorted lists: by dist_to_ref, with NaN (which valid distances never are)
// after everything, so that a damaged list cannot break a sort.
template <class T>
bool dist_less(const PointWithOrder<T>& a, const PointWithOrder<T>& b) {
  if (std::isnan(a.dist_to_ref)) return false;
  if (std::isnan(b.dist_to_ref)) return true;
  return a.dist_to_ref < b.dist_to_ref;
}

// Ascending by dist_to_ref. A list already in order is left as it is (a reloaded list is
// dumped again byte for byte).
template <class T>
void sort_by_dist(std::vector<PointWithOrder<T>>& list) {
  auto less = dist_less<T>;
  if (std::is_sorted(list.begin(), list.end(), less)) return;
  std::stable_sort(list.begin(), list.end(), less);
}

// Adds one entry to a list, which is then in ascending order as sort_by_dist would leave
// it: in an ordered list the entry goes after the entries of equal distance, without sorting
// the rest again.
template <class T>
void insert_by_dist(std::vector<PointWithOrder<T>>& list, PointWithOrder<T> entry) {
  auto less = dist_less<T>;
  if (std::is_sorted(list.begin(), list.end(), less)) {
    list.insert(std::upper_bound(list.begin(), list.end(), entry, less), entry);
  } else {
    list.push_back(entry);
    sort_by_dist(list);
  }
}

}  // namespace velkan
