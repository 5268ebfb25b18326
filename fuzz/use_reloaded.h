// What a caller may do with an index it reloaded, done to every index that a damaged dump
// still yields: search it, insert into it, dump it again and reload that dump. The index
// without vectors is only dumped; releasing an index is its owner's last step.
#pragma once

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/hnswio/description.h"
#include "core/index/navgraph/hnswio/load_hnsw.h"
#include "core/index/navgraph/libext/make_readers.h"

namespace velkan::fuzz {

// Whether the dump under base_name reloads for the pair.
template <class T, class D>
bool reloads(const std::string& base_name) {
  auto readers = make_readers(base_name);
  if (!readers) return false;
  auto d = load_description(readers->graph);
  return d && load_hnsw<T, D>(readers->graph, *d, readers->data).has_value();
}

// Two vectors with the same infinity at one position are at a NaN distance, which neighbour
// selection cannot take; an index holding infinities is therefore only searched, as its
// caller would have to.
template <class T, class D>
bool may_insert(const Hnsw<T, D>& index) {
  if constexpr (std::is_same_v<T, float>) {
    for (const auto& layer : index.point_indexation.points_by_layer) {
      for (const auto& point : layer) {
        for (const float x : point->values()) {
          if (std::isinf(x)) return false;
        }
      }
    }
  }
  return true;
}

// Uses the index; false when a dump that it wrote does not reload.
template <class T, class D>
bool use_reloaded(Hnsw<T, D>& index, const std::string& dump_base) {
  if constexpr (!std::is_same_v<T, NoData>) {
    // Of the entry point's length, which distances requiring equal lengths accept.
    const std::vector<T> v(index.point_indexation.get_data_dimension(), T{1});
    index.search(v, 5, 16);
    if (may_insert(index)) {
      index.insert(v, 7);
      index.search(v, 5, 16);
    }
  }
  // Only an index whose header gave it another layer count than 16 cannot be dumped.
  if (!file_dump(index, dump_base)) return index.nb_layer != NB_MAX_LAYER;
  return reloads<T, D>(dump_base);
}

}  // namespace velkan::fuzz
