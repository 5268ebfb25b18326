// The i32 creators: by distance name and over the caller's function.
#include <cstdint>

#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/libext/create_by_name.h"
#include "core/index/navgraph/libext/create_with_function.h"
#include "core/index/navgraph/libext/guard.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {
using AcceptedDists = DistList<DistHamming, DistL1, DistL2>;
}  // namespace
}  // namespace velkan

using namespace velkan;

// Builds an i32 index by name from DistHamming, DistL1 or DistL2, with the default 10000 elements
// and 16 layers. Any other name yields null.
HnswApii32* init_hnsw_i32(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                          std::uint64_t name_len, const char* name) {
  return guarded([&] {
    // warn_unknown is false, so an unknown name returns null with no warning logged. The caller
    // sees only the null handle.
    static constexpr CreatorLog logs{"entering init_hnsw_i32", log::Level::Info, log::Level::Info,
                                     false};
    return create_by_name<HnswApii32, std::int32_t, AcceptedDists>(
        logs, name_len, name,
        {max_nb_connection, kDefaultNbElements, kDefaultNbLayer, ef_construction});
  });
}

HnswApii32* init_hnsw_ptrdist_i32(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                                  CDistanceFunction_i32 dist_fn) {
  // The entering record is logged at Debug. A null dist_fn yields null, and any other function
  // gets the default capacity and layer count.
  return guarded([&] {
    return create_with_function<HnswApii32, std::int32_t>(log::Level::Debug, max_nb_connection,
                                                          ef_construction, dist_fn);
  });
}
