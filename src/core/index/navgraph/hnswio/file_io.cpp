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

UniqueFd open_name(std::string_view name, int flags, unsigned mode) {
  // The C library would stop the name at the NUL and open another file.
  if (name.find('\0') != std::string_view::npos) return UniqueFd();
  const std::string path(name);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd open_for_read(std::string_view name) { return open_name(name, O_RDONLY); }

}  // namespace velkan
