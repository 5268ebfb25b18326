// Layer search, query and batch query of Hnsw.
#pragma once

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/index/navgraph/hnsw/hnsw.h"
#include "core/index/navgraph/hnsw/point_order.h"
#include "core/index/navgraph/hnsw/scratch_lease.h"
#include "core/index/navgraph/hnsw/visited.h"
#include "platform/failure.h"
#include "platform/worker_pool.h"

namespace velkan {

template <class T, class D>
auto Hnsw<T, D>::search_layer(std::span<const T> query, PointT* ep, std::uint64_t ef,
                              std::uint8_t layer) const -> Heap {
  VELKAN_TRACE(targets::kHnsw, "entering search_layer with entry_point_id {} layer : {} ef {} ",
               ep->p_id, layer, ef);
  // The heaps never hold more than ef + 1 entries; a huge ef only grows them as points come.
  const std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint64_t>(ef, 2), 1 << 16);
  // A width of 0 behaves as 1.
  const std::size_t width = std::max<std::uint64_t>(ef, 1);
  Heap result;
  result.reserve(room);
  if (point_indexation.layer_len(layer) == 0) {
    VELKAN_TRACE(targets::kHnsw, "search layer {}, empty layer", layer);
    return result;
  }
  if (ep->p_id.rank < 0) {
    VELKAN_TRACE(targets::kHnsw, "search layer negative point id : {}", ep->p_id);
    return result;
  }
  const float d_ep = eval(query, *ep);
  VELKAN_TRACE(targets::kHnsw, "       distance to entry point: {} ", DebugF32{d_ep});

  ScratchLease<VisitedSet> visited_lease;
  VisitedSet& visited = *visited_lease;
  visited.clear();
  visited.insert(ep->seq, ep);
  Heap candidates;
  candidates.reserve(room);
  heap_push(candidates, {ep, -d_ep});
  heap_push(result, {ep, d_ep});

  ScratchLease<Heap> fresh_lease;
  Heap& fresh = *fresh_lease;
  // The abandon threshold of the farthest result, kept until that result changes.
  std::uint32_t bound_bits = 0;
  float stop = 0.0f;
  bool have_stop = false;
  while (!candidates.empty()) {
    const PointWithOrder<T> c = heap_pop(candidates);
    const PointWithOrder<T>& f = result.front();
    VELKAN_CHECK(f.dist_to_ref >= 0.0f, "assertion failed: f_pt.dist_to_ref >= 0.");
    VELKAN_CHECK(c.dist_to_ref <= 0.0f, "assertion failed: c.dist_to_ref <= 0.");
    VELKAN_TRACE(targets::kHnsw, "comparaing c : {} f : {}", DebugF32{-c.dist_to_ref},
                 DebugF32{f.dist_to_ref});
    if (result.size() >= width && -c.dist_to_ref > f.dist_to_ref) {
      VELKAN_TRACE(targets::kHnsw,
                   "fast return from search_layer, nb points : {} \n \t c {} \n \t f {} dists: {}  {}",
                   result.size(), c.point->p_id, f.point->p_id, DebugF32{-c.dist_to_ref},
                   DebugF32{f.dist_to_ref});
      return result;
    }
    std::shared_lock lock(c.point->neighbourhood_lock);
    const NeighbourList<T>& list = c.point->neighbourhood[layer];
    VELKAN_TRACE(targets::kHnsw, "       search_layer, {} has  nb neighbours  : {} ",
                 c.point->p_id, list.size());
    // The abandon threshold for the current farthest result, or none (exact distances)
    // while the result has room. The farthest distance only falls once the result is full,
    // so a threshold taken before several measurements stays valid for all of them.
    auto current_stop = [&] {
      const float bound = result.size() >= width ? result.front().dist_to_ref
                                                 : std::numeric_limits<float>::infinity();
      if (!have_stop || std::bit_cast<std::uint32_t>(bound) != bound_bits) {
        bound_bits = std::bit_cast<std::uint32_t>(bound);
        stop = stop_for(bound);
        have_stop = true;
      }
      return stop;
    };
    // Accepts a measured neighbour when the result has room or it is strictly nearer than
    // the farthest result.
    auto consider = [&](const PointWithOrder<T>& e, float d) {
      if (result.size() < width || d < result.front().dist_to_ref) {
        VELKAN_TRACE(targets::kHnsw, "                inserting new candidate {}", e.point->p_id);
        heap_push(candidates, {e.point, -d, e.seq});
        heap_push(result, {e.point, d, e.seq});
        if (result.size() > width) heap_pop(result);
      }
    };
    if (kCallsCaller || log::level_enabled(log::Level::Trace)) {
      // One neighbour at a time, so that the records and the caller's calls keep their order.
      for (const PointWithOrder<T>& e : list) {
        if (!visited.insert(e.seq, e.point)) continue;
        VELKAN_TRACE(targets::kHnsw, "             visited insertion {}", e.point->p_id);
        consider(e, eval_until(query, e.point->data.span(), current_stop()));
      }
    } else {
      // The same evaluations, accepted in the same order; the memory of every newly reached
      // neighbour is requested first, and four distances at a time run side by side.
      fresh.clear();
      for (const PointWithOrder<T>& e : list) {
        if (!visited.insert(e.seq, e.point)) continue;
        __builtin_prefetch(e.point);
        fresh.push_back(e);
      }
      for (const PointWithOrder<T>& e : fresh) {
        const std::span<const T> values = e.point->data.span();
        if (!values.empty()) __builtin_prefetch(values.data());
        if (values.size_bytes() > 64) __builtin_prefetch(values.data() + 64 / sizeof(T));
      }
      std::size_t k = 0;
      float d[4];
      while (k < fresh.size()) {
        const float st = current_stop();
        const std::size_t m = eval_group(query, &fresh[k], fresh.size() - k, st, d);
        for (std::size_t j = 0; j < m; ++j) consider(fresh[k + j], d[j]);
        k += m;
      }
    }
  }
  VELKAN_TRACE(targets::kHnsw, "return from search_layer, nb points : {}", result.size());
  return result;
}

template <class T, class D>
std::vector<Neighbour> Hnsw<T, D>::search(std::span<const T> query, std::uint64_t knbn,
                                          std::uint64_t ef_search) const {
  PointT* ep = point_indexation.entry_point();
  if (ep == nullptr) return {};
  float best = eval(query, *ep);
  // The abandon threshold changes only with the best distance.
  float stop = stop_for(best);
  PointT* current = ep;
  for (int l = ep->p_id.layer; l >= 1; --l) {
    PointT* candidate = nullptr;
    {
      std::shared_lock lock(current->neighbourhood_lock);
      for (const PointWithOrder<T>& e : current->neighbourhood[l]) {
        const float d = eval_until(query, e.point->data.span(), stop);
        if (d < best) {
          best = d;
          stop = stop_for(best);
          candidate = e.point;
        }
      }
    }
    if (candidate != nullptr) current = candidate;
  }
  Heap hits = search_layer(query, current, std::max(knbn, ef_search), 0);
  heap_into_sorted(hits);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(knbn, hits.size()));
  std::vector<Neighbour> answer;
  answer.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PointWithOrder<T>& h = hits[i];
    answer.push_back(Neighbour{h.point->origin_id, h.dist_to_ref, h.point->p_id});
  }
  return answer;
}

template <class T, class D>
std::vector<std::vector<Neighbour>> Hnsw<T, D>::parallel_search(
    std::span<const std::span<const T>> queries, std::uint64_t knbn,
    std::uint64_t ef_search) const {
  // Answer i goes straight to slot i: query order without any reordering step.
  std::vector<std::vector<Neighbour>> answers(queries.size());
  pool::for_each_index(queries.size(),
                       [&](std::size_t i) { answers[i] = search(queries[i], knbn, ef_search); });
  return answers;
}

}  // namespace velkan
