// The body shared by the creators over a caller's distance function.
#pragma once

#include <cstdint>

#include "core/index/navgraph/dist/dist_cffi.h"
#include "core/index/navgraph/libext/handle.h"
#include "core/index/navgraph/libext/make_index.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"

namespace velkan {

inline constexpr std::uint64_t kDefaultNbElements = 10000;
inline constexpr std::uint64_t kDefaultNbLayer = 16;

template <class H, class T>
H* create_with_function(log::Level level, std::uint64_t max_nb_connection,
                        std::uint64_t ef_construction, typename DistCFFI<T>::Function dist_fn) {
  VELKAN_LOG(level, targets::kLibext, "init_ hnsw_ptrdist: ptr  {}",
             debug_addr(reinterpret_cast<std::uintptr_t>(dist_fn)));
  // Without a function the index would crash at its first distance, far from the cause.
  if (dist_fn == nullptr) return nullptr;
  const IndexParams params{max_nb_connection, kDefaultNbElements, kDefaultNbLayer, ef_construction};
  return to_c_handle<H>(make_index<T>(params, DistCFFI<T>{dist_fn}));
}

}  // namespace velkan
