// The one guard around every exported C function: nothing unwinds across the C boundary.
// A failed internal check, or any other failure, ends the process after writing its text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace velkan {

[[noreturn]] inline void die_at_boundary(const char* what) noexcept {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    die_at_boundary(e.what());
  } catch (...) {
    die_at_boundary("unknown failure");
  }
}

}  // namespace velkan
