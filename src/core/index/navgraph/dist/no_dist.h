// The distance of the index without vectors: it has no value to give.
#pragma once

#include <span>
#include <string_view>

#include "core/index/navgraph/dist/element_types.h"
#include "core/index/navgraph/targets.h"
#include "platform/failure.h"
#include "platform/log.h"

namespace velkan {

struct NoDist {
  static constexpr std::string_view type_name = "velkan::core::index::navgraph::dist::NoDist";

  // Never returns: an index without vectors cannot measure anything.
  [[noreturn]] float eval(std::span<const NoData>, std::span<const NoData>) const {
    VELKAN_ERROR(targets::kDist, "panic error : cannot call eval on NoDist");
    fail_invariant("cannot call distance with NoDist");
  }
};

}  // namespace velkan
