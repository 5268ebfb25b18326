// Opening the dump files: an owned descriptor closed on every path.
#pragma once

#include <string_view>
#include <utility>

namespace velkan {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with these flags and mode, close-on-exec, retried when interrupted. A name holding
// a NUL byte names no file and is not opened.
UniqueFd open_name(std::string_view name, int flags, unsigned mode = 0);

// Read only, never created.
UniqueFd open_for_read(std::string_view name);

}  // namespace velkan
