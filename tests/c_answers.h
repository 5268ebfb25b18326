// Search answers handed to C, released the way a C caller does: never the address 8.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "velkan/velkan.h"

namespace velkan::testing {

inline constexpr std::uintptr_t kEmpty = 8;

inline std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

inline void free_answer(NeighbourhoodApi* a) {
  if (addr(a->neighbours) != kEmpty) std::free(a->neighbours);
  std::free(a);
}

inline void free_batch(NeighbourhoodBatchApi* b) {
  for (std::uint64_t i = 0; i < b->nb_request; ++i) {
    if (addr(b->neighbourhoods[i].neighbours) != kEmpty) std::free(b->neighbourhoods[i].neighbours);
  }
  if (addr(b->neighbourhoods) != kEmpty) std::free(b->neighbourhoods);
  std::free(b);
}

}  // namespace velkan::testing
