// Search answers in their C form: records on the C heap that the caller keeps and frees.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/index/navgraph/hnsw/neighbour.h"
#include "velkan/velkan.h"

namespace velkan {

// An empty array is never allocated; it is the address of the records' alignment, which is
// not null and which the caller never frees.
template <class R>
R* empty_c_array() {
  return reinterpret_cast<R*>(std::uintptr_t{8});
}

template <class R>
R* c_alloc(std::size_t count) {
  void* p = std::malloc(sizeof(R) * count);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<R*>(p);
}

// The hits in list order; the padding after each distance is left unwritten.
inline NeighbourApi* to_c_neighbours(const std::vector<Neighbour>& list) {
  if (list.empty()) return empty_c_array<NeighbourApi>();
  NeighbourApi* out = c_alloc<NeighbourApi>(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    out[i].data_id = list[i].data_id;
    out[i].distance = list[i].distance;
  }
  return out;
}

}  // namespace velkan
