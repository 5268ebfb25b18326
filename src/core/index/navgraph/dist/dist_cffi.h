// The caller's C function as a distance: one call per evaluation, first the vector being
// inserted or searched, then the stored one, then the first vector's length.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/index/navgraph/targets.h"
#include "platform/debug_format.h"
#include "platform/log.h"

namespace velkan {

template <class T>
inline constexpr std::string_view dist_cffi_name = {};
template <>
inline constexpr std::string_view dist_cffi_name<float> =
    "velkan::core::index::navgraph::dist::DistCFFI<f32>";
template <>
inline constexpr std::string_view dist_cffi_name<std::int32_t> =
    "velkan::core::index::navgraph::dist::DistCFFI<i32>";
template <>
inline constexpr std::string_view dist_cffi_name<std::uint16_t> =
    "velkan::core::index::navgraph::dist::DistCFFI<u16>";
template <>
inline constexpr std::string_view dist_cffi_name<std::uint32_t> =
    "velkan::core::index::navgraph::dist::DistCFFI<u32>";
template <>
inline constexpr std::string_view dist_cffi_name<std::uint8_t> =
    "velkan::core::index::navgraph::dist::DistCFFI<u8>";

template <class T>
struct DistCFFI {
  using Function = float (*)(const T*, const T*, std::uint64_t);
  static constexpr std::string_view type_name = dist_cffi_name<T>;

  Function dist_function_ptr;

  // Neither the pointer nor the value is checked: both are the caller's guarantee.
  float eval(std::span<const T> a, std::span<const T> b) const {
    const float value = dist_function_ptr(a.data(), b.data(), a.size());
    VELKAN_TRACE(targets::kDist, "DistCFFI dist_function_ptr {} returning {} ",
                 debug_addr(reinterpret_cast<std::uintptr_t>(dist_function_ptr)), DebugF32{value});
    return value;
  }
};

}  // namespace velkan
