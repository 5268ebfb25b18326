// The f32 creators: by distance name and over the caller's function.
#include <cstdint>

#include "core/index/navgraph/dist/dist_dot.h"
#include "core/index/navgraph/dist/dist_hellinger.h"
#include "core/index/navgraph/dist/dist_jeffreys.h"
#include "core/index/navgraph/dist/dist_jensen_shannon.h"
#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/libext/create_by_name.h"
#include "core/index/navgraph/libext/create_with_function.h"
#include "core/index/navgraph/libext/guard.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {
using AcceptedDists =
    DistList<DistL1, DistL2, DistDot, DistJeffreys, DistHellinger, DistJensenShannon>;
}  // namespace
}  // namespace velkan

using namespace velkan;

// Builds an f32 index from a distance name, with room for 10000 elements and 16 layers
// (kDefaultNbElements and kDefaultNbLayer). The name must match one of the six distances in
// AcceptedDists, for example "DistL2". Any other name is warned about and yields null.
HnswApif32* init_hnsw_f32(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                          std::uint64_t name_len, const char* name) {
  return guarded([&] {
    // The record is static constexpr, so it is built once and create_by_name only reads it. Both
    // records log at Info, and unknown names are warned about.
    static constexpr CreatorLog logs{"entering init_hnsw_f32", log::Level::Info, log::Level::Info,
                                     true};
    return create_by_name<HnswApif32, float, AcceptedDists>(
        logs, name_len, name,
        {max_nb_connection, kDefaultNbElements, kDefaultNbLayer, ef_construction});
  });
}

// Like init_hnsw_f32, but the caller sets nb_elements and nb_layer. A nb_layer of 0 yields null
// before any index is built.
HnswApif32* new_hnsw_f32(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                         std::uint64_t name_len, const char* name, std::uint64_t nb_elements,
                         std::uint64_t nb_layer) {
  return guarded([&] {
    // Entering is logged at Debug here, while init_hnsw_f32 logs it at Info.
    static constexpr CreatorLog logs{"entering new_hnsw_f32", log::Level::Debug, log::Level::Info,
                                     true};
    return create_by_name<HnswApif32, float, AcceptedDists>(
        logs, name_len, name, {max_nb_connection, nb_elements, nb_layer, ef_construction});
  });
}

HnswApif32* init_hnsw_ptrdist_f32(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                                  CDistanceFunction_f32 dist_fn) {
  // No name is checked here. A null dist_fn yields null; otherwise the index gets the default
  // 10000 elements and 16 layers.
  return guarded([&] {
    return create_with_function<HnswApif32, float>(log::Level::Info, max_nb_connection,
                                                   ef_construction, dist_fn);
  });
}
