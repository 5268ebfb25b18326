// The body shared by the creators that choose a distance by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/index/navgraph/libext/handle.h"
#include "core/index/navgraph/libext/make_index.h"
#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkan {

// What one creator logs: its entering record and level, the level of " received DistL1",
// and whether an unknown name is worth a warning.
struct CreatorLog {
  std::string_view entering;
  log::Level entering_level;
  log::Level received_l1_level;
  bool warn_unknown;
};

template <class H, class T, class Dists>
H* create_by_name(const CreatorLog& logs, std::uint64_t name_len, const char* name,
                  const IndexParams& params) {
  VELKAN_LOG(logs.entering_level, targets::kLibext, "{}", logs.entering);
  const std::string decoded =
      name_len == 0 ? std::string() : utf8_lossy(std::string_view(name, name_len));
  if (decoded == "DistL1") {
    VELKAN_LOG(logs.received_l1_level, targets::kLibext, " received DistL1");
  }
  if (!Dists::accepts(decoded)) {
    if (logs.warn_unknown) {
      VELKAN_WARN(targets::kLibext, "init_hnsw_f32 received unknow distance {} ",
                  debug_str(decoded));
    }
    return nullptr;
  }
  // Without a layer no point could be placed and the teardown would have no layer 0.
  if (params.nb_layer == 0) return nullptr;
  return to_c_handle<H>(Dists::template make<T>(decoded, params));
}

}  // namespace velkan
