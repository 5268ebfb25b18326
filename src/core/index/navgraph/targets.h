// Log targets: the module path of the emitting code.
#pragma once

#include <string_view>

namespace velkan::targets {
inline constexpr std::string_view kHnsw = "velkan::core::index::navgraph::hnsw";
inline constexpr std::string_view kDist = "velkan::core::index::navgraph::dist";
inline constexpr std::string_view kHnswio = "velkan::core::index::navgraph::hnswio";
inline constexpr std::string_view kApi = "velkan::core::index::navgraph::api";
inline constexpr std::string_view kLibext = "velkan::core::index::navgraph::libext";
}  // namespace velkan::targets
