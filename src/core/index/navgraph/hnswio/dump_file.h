// The two files of a dump while they are written. Each is written under a temporary name
// beside its target and renamed over it only once the whole dump has succeeded, so that a
// failed dump leaves whatever was there.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/index/navgraph/hnswio/file_io.h"
#include "core/index/navgraph/hnswio/io_result.h"

namespace velkan {

using RenameFunction = int (*)(const char* from, const char* to);

class DumpFile {
 public:
  // Empty where the target cannot be written: a missing folder, a folder or a file without
  // write permission in its place, a name holding a NUL byte. A symbolic link is followed, so
  // the content lands where it points. A target that exists and is not a regular file (a
  // device, a pipe) holds no content to keep and is written directly.
  static std::optional<DumpFile> open(std::string_view target);

  DumpFile(DumpFile&& other) noexcept;
  DumpFile& operator=(DumpFile&&) = delete;
  // Removes the temporary file unless it was renamed over its target.
  ~DumpFile();

  int fd() const noexcept { return fd_.get(); }
  // Hands the bytes written so far to stable storage.
  IoResult<void> sync();

 private:
  DumpFile(UniqueFd fd, std::string target, std::string temp, bool replaces);
  IoResult<void> place(RenameFunction rename);

  friend IoResult<void> commit_dump(DumpFile& graph, DumpFile& data, RenameFunction rename);

  UniqueFd fd_;
  // Where the content belongs, symbolic links followed.
  std::string target_;
  // Empty when the target is written directly, or once the file is in place.
  std::string temp_;
  // A regular file stood at the target when the dump began.
  bool replaces_;
};

// Renames the graph file, then the data file, over their targets. When the data file cannot
// follow, the graph target gets back what it held (a file kept under a second, hard-linked
// name, or nothing), so that the pair does not mix two dumps; only where the system has no
// hard links does the new graph file stay. The folders are then synced where the system
// allows it.
IoResult<void> commit_dump(DumpFile& graph, DumpFile& data, RenameFunction rename = &std::rename);

}  // namespace velkan
