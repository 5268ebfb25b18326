// The u16 creators: by distance name and over the caller's function.
#include <cstdint>

#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/dist_levenshtein.h"
#include "core/index/navgraph/libext/create_by_name.h"
#include "core/index/navgraph/libext/create_with_function.h"
#include "core/index/navgraph/libext/guard.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {
using AcceptedDists = DistList<DistLevenshtein, DistHamming, DistJaccard, DistL1, DistL2>;
}  // namespace
}  // namespace velkan

using namespace velkan;

// Builds a u16 index by name from five distances: DistLevenshtein, DistHamming, DistJaccard,
// DistL1 and DistL2. It uses the default 10000 elements and 16 layers; any other name yields null.
HnswApiu16* init_hnsw_u16(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                          std::uint64_t name_len, const char* name) {
  return guarded([&] {
    // Unknown names return null silently, as in the i32 creator.
    static constexpr CreatorLog logs{"entering init_hnsw_u16", log::Level::Info, log::Level::Info,
                                     false};
    return create_by_name<HnswApiu16, std::uint16_t, AcceptedDists>(
        logs, name_len, name,
        {max_nb_connection, kDefaultNbElements, kDefaultNbLayer, ef_construction});
  });
}

// The caller chooses nb_elements and nb_layer. A nb_layer of 0 yields null, and the name rules are
// those of init_hnsw_u16.
HnswApiu16* new_hnsw_u16(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                         std::uint64_t name_len, const char* name, std::uint64_t nb_elements,
                         std::uint64_t nb_layer) {
  return guarded([&] {
    // Uses the same entering text, levels and silent handling of unknown names as init_hnsw_u16.
    static constexpr CreatorLog logs{"entering init_hnsw_u16", log::Level::Info, log::Level::Info,
                                     false};
    return create_by_name<HnswApiu16, std::uint16_t, AcceptedDists>(
        logs, name_len, name, {max_nb_connection, nb_elements, nb_layer, ef_construction});
  });
}

HnswApiu16* init_hnsw_ptrdist_u16(std::uint64_t max_nb_connection, std::uint64_t ef_construction,
                                  CDistanceFunction_u16 dist_fn) {
  // Logs at Info and returns null for a null dist_fn. Otherwise it builds with 10000 elements and
  // 16 layers.
  return guarded([&] {
    return create_with_function<HnswApiu16, std::uint16_t>(log::Level::Info, max_nb_connection,
                                                           ef_construction, dist_fn);
  });
}
