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
  // A width of 0 behaves as 1.
  const std::size_t width = std::max<std::uint64_t>(ef, 1);
  if (point_indexation.layer_len(layer) == 0) {
    VELKAN_TRACE(targets::kHnsw, "search layer {}, empty layer", layer);
    return {};
  }
  if (ep->p_id.rank < 0) {
    VELKAN_TRACE(targets::kHnsw, "search layer negative point id : {}", ep->p_id);
    return {};
  }
  const float d_ep = eval(query, *ep);
  VELKAN_TRACE(targets::kHnsw, "       distance to entry point: {} ", DebugF32{d_ep});

  // The heaps hold (distance, dense number) pairs and come with the scratch, so a search
  // allocates nothing once its thread has searched before; they take the same steps as heaps
  // of PointWithOrder, so the answer is laid out exactly as such a heap would be.
  ScratchLease<VisitedSet> visited_lease;
  VisitedSet& visited = *visited_lease;
  visited.clear();
  visited.insert(ep->seq);
  std::vector<Near>& candidates = visited.candidates;
  std::vector<Near>& result = visited.result;
  candidates.clear();
  result.clear();
  push_near(candidates, {-d_ep, ep->seq});
  push_near(result, {d_ep, ep->seq});

  // The abandon threshold of the farthest result, kept until that result changes.
  std::uint32_t bound_bits = 0;
  float stop = 0.0f;
  bool have_stop = false;
  // The abandon threshold for the current farthest result, or none (exact distances) while
  // the result has room. The farthest distance only falls once the result is full, so a
  // threshold taken before several measurements stays valid for all of them.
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
  const bool plain = kCallsCaller || log::level_enabled(log::Level::Trace);
  unsigned* const held_for_caller = kCallsCaller ? HeldForCaller::count() : nullptr;
  // Accepts a measured neighbour when the result has room or it is strictly nearer than the
  // farthest result.
  auto consider = [&](PointT* p, std::uint32_t seq, float d) {
    if (result.size() < width || d < result.front().dist_to_ref) {
      VELKAN_TRACE(targets::kHnsw, "                inserting new candidate {}", p->p_id);
      push_near(candidates, {-d, seq});
      push_near(result, {d, seq});
      if (result.size() > width) pop_near(result);
      // A candidate's list lives apart from its record: ask for both now, so that they are
      // at hand when the candidate is expanded.
      if (layer == 0) prefetch_candidate(p, seq);
    }
  };
  // The answer, as a heap of PointWithOrder laid out as the result heap is.
  auto answer = [&] {
    Heap out;
    out.reserve(result.size());
    for (const Near& e : result)
      out.emplace_back(point_indexation.point(e.seq), e.dist_to_ref, e.seq);
    return out;
  };
  while (!candidates.empty()) {
    const Near c = pop_near(candidates);
    const Near& f = result.front();
    VELKAN_CHECK(f.dist_to_ref >= 0.0f, "assertion failed: f_pt.dist_to_ref >= 0.");
    VELKAN_CHECK(c.dist_to_ref <= 0.0f, "assertion failed: c.dist_to_ref <= 0.");
    VELKAN_TRACE(targets::kHnsw, "comparaing c : {} f : {}", DebugF32{-c.dist_to_ref},
                 DebugF32{f.dist_to_ref});
    if (result.size() >= width && -c.dist_to_ref > f.dist_to_ref) {
      VELKAN_TRACE(
          targets::kHnsw,
          "fast return from search_layer, nb points : {} \n \t c {} \n \t f {} dists: {}  {}",
          result.size(), point_indexation.point(c.seq)->p_id, point_indexation.point(f.seq)->p_id,
          DebugF32{-c.dist_to_ref}, DebugF32{f.dist_to_ref});
      return answer();
    }
    PointT* const cp = point_indexation.point(c.seq);
    // The next candidate's list loads while this one is expanded.
    if (layer == 0 && !candidates.empty()) prefetch_list(candidates.front().seq);
    if (plain) {
      // One neighbour at a time under the lock, so that the records and the caller's calls
      // keep their order.
      std::shared_lock lock(cp->neighbourhood_lock);
      const HeldForCaller::Scope held(held_for_caller);
      const NeighbourList& list = cp->neighbours(layer);
      VELKAN_TRACE(targets::kHnsw, "       search_layer, {} has  nb neighbours  : {} ", cp->p_id,
                   list.size());
      for (const Link& e : list) {
        if (!visited.insert(e.seq)) continue;
        PointT* p = point_indexation.point(e.seq);
        VELKAN_TRACE(targets::kHnsw, "             visited insertion {}", p->p_id);
        consider(p, e.seq, eval_until(query, p->values(), current_stop()));
      }
      continue;
    }
    // The same evaluations, accepted in the same order. The newly reached neighbours are
    // taken from the list under its lock; their records are requested from memory before
    // any is measured, and several distances run side by side.
    std::vector<std::uint32_t>& fresh = visited.fresh;
    fresh.clear();
    {
      std::shared_lock lock(cp->neighbourhood_lock);
      for (const Link& e : cp->neighbours(layer)) {
        if (visited.insert(e.seq)) fresh.push_back(e.seq);
      }
    }
    // Read after the lock: it then covers every point the list named.
    const std::uint64_t common = point_indexation.common_length();
    for (const std::uint32_t seq : fresh) prefetch_point(point_indexation.point(seq), common);
    PointT* group[kGroup];
    float d[kGroup];
    for (std::size_t k = 0; k < fresh.size();) {
      const std::size_t count = std::min(kGroup, fresh.size() - k);
      for (std::size_t j = 0; j < count; ++j) group[j] = point_indexation.point(fresh[k + j]);
      const std::size_t m = eval_group(query, group, count, current_stop(), d, common);
      for (std::size_t j = 0; j < m; ++j) consider(group[j], fresh[k + j], d[j]);
      k += m;
    }
  }
  VELKAN_TRACE(targets::kHnsw, "return from search_layer, nb points : {}", result.size());
  return answer();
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
  unsigned* const held_for_caller =
      kCallsCaller && ep->p_id.layer >= 1 ? HeldForCaller::count() : nullptr;
  for (int l = ep->p_id.layer; l >= 1; --l) {
    PointT* candidate = nullptr;
    {
      std::shared_lock lock(current->neighbourhood_lock);
      const HeldForCaller::Scope held(held_for_caller);
      const NeighbourList& list = current->neighbours(static_cast<std::size_t>(l));
      // Side by side under one threshold: a value abandoned under an older, larger best is
      // not below the current one either, so the same neighbour wins.
      const std::uint64_t common = point_indexation.common_length();
      PointT* group[kGroup];
      float d[kGroup];
      for (std::size_t k = 0; k < list.size();) {
        const std::size_t count = std::min(kGroup, list.size() - k);
        for (std::size_t j = 0; j < count; ++j) group[j] = point_indexation.point(list[k + j].seq);
        const std::size_t m = eval_group(query, group, count, stop, d, common);
        for (std::size_t j = 0; j < m; ++j) {
          if (d[j] < best) {
            best = d[j];
            stop = stop_for(best);
            candidate = group[j];
          }
        }
        k += m;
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
