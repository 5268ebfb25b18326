// A stable sort: runs of a few elements by insertion, then merges of doubling width through
// one buffer. The standard library we build against implements std::stable_sort with
// std::get_temporary_buffer, deprecated since C++17, which some compilers flag inside the
// standard headers themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace velkan {

namespace detail {

template <class It, class Less>
void insertion_sort(It first, It last, Less& less) {
  if (first == last) return;
  for (It i = std::next(first); i != last; ++i) {
    auto v = std::move(*i);
    It j = i;
    for (; j != first && less(v, *std::prev(j)); --j) *j = std::move(*std::prev(j));
    *j = std::move(v);
  }
}

// Merges the neighbouring sorted runs of width w of src into dst.
template <class Src, class Dst, class Less>
void merge_runs(Src src, Dst dst, std::size_t n, std::size_t w, Less& less) {
  for (std::size_t lo = 0; lo < n; lo += 2 * w) {
    const std::size_t mid = std::min(n, lo + w);
    const std::size_t hi = std::min(n, lo + 2 * w);
    std::merge(std::make_move_iterator(src + lo), std::make_move_iterator(src + mid),
               std::make_move_iterator(src + mid), std::make_move_iterator(src + hi), dst + lo,
               less);
  }
}

}  // namespace detail

// Sorts [first, last) by less, a strict weak order, keeping equivalent elements in the order
// they had: the one result every stable sort gives. Kept out of line: callers sort rarely
// (most lists arrive in order) and stay small.
template <class It, class Less>
[[gnu::noinline]] void sort_stable(It first, It last, Less less) {
  using V = typename std::iterator_traits<It>::value_type;
  const auto n = static_cast<std::size_t>(last - first);
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    detail::insertion_sort(first + lo, first + std::min(n, lo + kRun), less);
  }
  if (n <= kRun) return;
  std::vector<V> buffer;
  try {
    buffer.resize(n);
  } catch (const std::bad_alloc&) {
    // Without room, slowly but in place.
    detail::insertion_sort(first, last, less);
    return;
  }
  bool in_buffer = false;
  for (std::size_t w = kRun; w < n; w *= 2) {
    if (in_buffer) {
      detail::merge_runs(buffer.begin(), first, n, w, less);
    } else {
      detail::merge_runs(first, buffer.begin(), n, w, less);
    }
    in_buffer = !in_buffer;
  }
  if (in_buffer) std::move(buffer.begin(), buffer.end(), first);
}

}  // namespace velkan
