/*
 * Checks at compile time which element types each built-in distance accepts and which qualified
 * names two of them report. A change to either stops the build instead of failing at run time.
 */
#include "core/index/navgraph/dist/dist_traits.h"

#include <cstdint>

#include "core/index/navgraph/dist/dist_cosine.h"
#include "core/index/navgraph/dist/dist_dot.h"
#include "core/index/navgraph/dist/dist_hamming.h"
#include "core/index/navgraph/dist/dist_hellinger.h"
#include "core/index/navgraph/dist/dist_jaccard.h"
#include "core/index/navgraph/dist/dist_jeffreys.h"
#include "core/index/navgraph/dist/dist_jensen_shannon.h"
#include "core/index/navgraph/dist/dist_l1.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/dist/dist_levenshtein.h"
#include "core/index/navgraph/dist/element_types.h"

namespace velkan {
namespace {

// Each built-in distance serves exactly its element types.
template <class D, bool F32, bool I32, bool U16, bool U32, bool U8>
constexpr bool serves =
    is_distance_for<D, float> == F32&& is_distance_for<D, std::int32_t> ==
    I32&& is_distance_for<D, std::uint16_t> == U16&& is_distance_for<D, std::uint32_t> ==
    U32&& is_distance_for<D, std::uint8_t> == U8;

// The flags follow the parameters of serves: f32, i32, u16, u32, u8. L1 and L2 take all five.
static_assert(serves<DistL1, true, true, true, true, true>);
static_assert(serves<DistL2, true, true, true, true, true>);
static_assert(serves<DistCosine, true, false, false, false, false>);
static_assert(serves<DistDot, true, false, false, false, false>);
static_assert(serves<DistHellinger, true, false, false, false, false>);
static_assert(serves<DistJeffreys, true, false, false, false, false>);
static_assert(serves<DistJensenShannon, true, false, false, false, false>);
// Hamming takes every integer type but no float, Jaccard also drops i32, and Levenshtein keeps u16
// alone.
static_assert(serves<DistHamming, false, true, true, true, true>);
static_assert(serves<DistJaccard, false, false, true, true, true>);
static_assert(serves<DistLevenshtein, false, false, true, false, false>);
// Even L1, which takes every numeric type here, refuses NoData.
static_assert(!is_distance_for<DistL1, NoData>);

// type_name must be usable in a constant expression; this text is what a dump header stores as the
// distance name.
static_assert(DistL2::type_name == "velkan::core::index::navgraph::dist::DistL2");
static_assert(DistJensenShannon::type_name ==
              "velkan::core::index::navgraph::dist::DistJensenShannon");

}  // namespace
}  // namespace velkan
