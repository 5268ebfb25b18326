// Edit distance of two sequences of 16-bit symbols.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velkan {

struct DistLevenshtein {
  static constexpr std::string_view type_name =
      "velkan::core::index::navgraph::dist::DistLevenshtein";

  // Insertion, deletion and substitution cost 1 each; time n*m, memory of the shorter length.
  float eval(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) const;
};

}  // namespace velkan
