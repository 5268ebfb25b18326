// Internal invariant checks. A failed check throws InvariantFailure carrying its fixed
// text; the C boundary turns it into a message on standard error and an abort.
#pragma once

#include <stdexcept>
#include <string>

namespace velkan {

class InvariantFailure : public std::logic_error {
 public:
  explicit InvariantFailure(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void fail_invariant(const std::string& message) {
  throw InvariantFailure(message);
}

}  // namespace velkan

// Checks a condition; the message is the fixed text of the check.
#define VELKAN_CHECK(cond, message)                   \
  do {                                                \
    if (!(cond)) [[unlikely]] {                       \
      ::velkan::fail_invariant(message);              \
    }                                                 \
  } while (0)
