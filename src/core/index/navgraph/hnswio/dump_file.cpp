#include "core/index/navgraph/hnswio/dump_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>

namespace velkan {

namespace {

// Names already taken (left by a crashed process of the same id) are skipped this many times.
constexpr int kNameAttempts = 100;
// Links followed before a name counts as a loop, as the system's own limit.
constexpr int kMaxLinks = 40;

std::atomic<std::uint64_t> g_names{0};

// A name beside target that no other dump of this process uses.
std::string side_name(const std::string& target, std::string_view tag) {
  return fmt::format("{}.{}-{}-{}", target, tag, ::getpid(), g_names.fetch_add(1));
}

// The name the content belongs under once symbolic links are followed; it need not exist.
std::optional<std::string> follow_links(std::string name) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::error_code ec;
    std::filesystem::path link = std::filesystem::read_symlink(name, ec);
    if (ec) return std::nullopt;
    if (link.is_relative()) link = std::filesystem::path(name).parent_path() / link;
    name = link.string();
  }
  return std::nullopt;
}

IoResult<void> os_error() { return io_error(std::strerror(errno)); }

// Makes a rename in the folder durable; some systems cannot sync a folder, and the rename is
// done by then, so a failure changes nothing.
void sync_folder_of(const std::string& file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  UniqueFd fd = open_name(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY);
  if (fd) ::fsync(fd.get());
}

}  // namespace

DumpFile::DumpFile(UniqueFd fd, std::string target, std::string temp, bool replaces)
    : fd_(std::move(fd)), target_(std::move(target)), temp_(std::move(temp)), replaces_(replaces) {}

DumpFile::DumpFile(DumpFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      replaces_(other.replaces_) {}

DumpFile::~DumpFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::optional<DumpFile> DumpFile::open(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> target = follow_links(std::string(name));
  if (!target) return std::nullopt;
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::nullopt;
  if (exists && !S_ISREG(st.st_mode)) {
    UniqueFd fd = open_name(*target, O_WRONLY | O_NOCTTY);
    if (!fd) return std::nullopt;
    return DumpFile(std::move(fd), std::move(*target), std::string(), false);
  }
  // A file the dump could not have opened for writing is not replaced either.
  if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
    return std::nullopt;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temp = side_name(*target, "tmp");
    UniqueFd fd = open_name(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd) {
      // The replaced file keeps its permission bits, as it would if it were rewritten.
      if (exists) ::fchmod(fd.get(), st.st_mode & 07777);
      return DumpFile(std::move(fd), std::move(*target), std::move(temp), exists);
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

IoResult<void> DumpFile::sync() {
  if (temp_.empty()) return {};
  int r;
  do {
    r = ::fsync(fd_.get());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return os_error();
  return {};
}

IoResult<void> DumpFile::place(RenameFunction rename) {
  if (temp_.empty()) return {};
  if (rename(temp_.c_str(), target_.c_str()) != 0) return os_error();
  temp_.clear();
  return {};
}

IoResult<void> commit_dump(DumpFile& graph, DumpFile& data, RenameFunction rename) {
  // A second name for the graph file being replaced, so that it can be put back.
  std::string kept;
  if (graph.replaces_ && !graph.temp_.empty() && !data.temp_.empty()) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = side_name(graph.target_, "old");
      if (::link(graph.target_.c_str(), name.c_str()) == 0) {
        kept = std::move(name);
        break;
      }
      if (errno != EEXIST) break;  // no hard links here: nothing can be put back
    }
  }
  const bool graph_moves = !graph.temp_.empty();
  auto result = graph.place(rename);
  if (result) {
    result = data.place(rename);
    if (!result && graph_moves) {
      if (!kept.empty()) {
        if (rename(kept.c_str(), graph.target_.c_str()) == 0) kept.clear();
      } else if (!graph.replaces_) {
        ::unlink(graph.target_.c_str());
      }
    }
  }
  if (!kept.empty()) ::unlink(kept.c_str());
  if (!result) return result;
  sync_folder_of(graph.target_);
  if (std::filesystem::path(graph.target_).parent_path() !=
      std::filesystem::path(data.target_).parent_path()) {
    sync_folder_of(data.target_);
  }
  return {};
}

}  // namespace velkan
