#include "core/index/navgraph/hnswio/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velkan {

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

UniqueFd open_name(std::string_view name, int flags, mode_t mode) {
  // The C library would stop the name at the NUL and open another file.
  if (name.find('\0') != std::string_view::npos) return UniqueFd();
  const std::string path(name);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

}  // namespace

UniqueFd open_for_write(std::string_view name) {
  return open_name(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

UniqueFd open_for_read(std::string_view name) { return open_name(name, O_RDONLY, 0); }

}  // namespace velkan
