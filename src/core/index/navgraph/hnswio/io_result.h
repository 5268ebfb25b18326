// The outcome of a dump or reload step: a value, or the text of what went wrong.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velkan {

template <class T>
using IoResult = std::expected<T, std::string>;

inline std::unexpected<std::string> io_error(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace velkan

// Returns the error of a failed step from the enclosing function.
#define VELKAN_TRY(expr)                                        \
  do {                                                          \
    if (auto velkan_try_ = (expr); !velkan_try_) [[unlikely]] { \
      return std::unexpected(std::move(velkan_try_.error()));   \
    }                                                           \
  } while (0)
