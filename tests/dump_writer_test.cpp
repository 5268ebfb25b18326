/*
 * Tests the dump of an index to a pair of files named from a base name plus ".hnsw.graph" and
 * ".hnsw.data". They cover the log records of a good dump, and failed dumps that must leave the
 * folder exactly as it was. They also cover modes and symbolic links of replaced files, and how
 * the exported entry points take base names. The helpers build tiny indexes, snapshot the folder,
 * lower the file size limit and drain pipes, so each test can compare the folder before and after
 * a dump.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "core/index/navgraph/hnswio/dump_file.h"
#include "dump_fixture.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::LogCapture;
using testing::read_file;
using testing::records;
using testing::TempDir;
using testing::write_file;

using Index = Hnsw<float, DistL2>;

// Builds an index holding one point, the vector {1, 2} with origin id 7. m is the maximum number
// of connections and nb_layer the layer count; the refusal tests vary both.
std::unique_ptr<Index> one_point_index(std::uint64_t m = 16, std::uint64_t nb_layer = 16) {
  auto index = std::make_unique<Index>(m, 10, nb_layer, 20, DistL2{});
  // Keeps the point on layer 0, which the success test expects to see logged as "dumping layer 0,
  // nb_point 1".
  index->point_indexation.force_level_for_testing(0);
  index->insert(std::vector<float>{1.0f, 2.0f}, 7);
  return index;
}

// Every entry of the folder: a file's bytes, or "folder".
std::map<std::string, Bytes> snapshot(const TempDir& dir) {
  // Keyed by file name, so two snapshots are equal only when the same names hold the same bytes; a
  // directory shows as "folder", so a file turned into a folder, or the reverse, is caught.
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    out[e.path().filename().string()] =
        e.is_directory() ? testing::bytes_of("folder") : read_file(e.path().string());
  }
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps permission, setuid, setgid and sticky bits and drops the file type bits.
  return st.st_mode & 07777;
}

// Everything a pipe holds, read without waiting.
Bytes drain(int fd) {
  Bytes out;
  std::byte chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // The descriptor is non-blocking, so an empty pipe makes read return -1 and ends the loop
    // instead of waiting.
    if (n <= 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// Writes to regular files fail past limit bytes while it lives, as on a full disk.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of killing the
  // process. Only the soft limit is lowered; the old limit and handler are restored on
  // destruction.
  explicit FileSizeLimit(rlim_t limit) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  // Copies are deleted, since each copy would restore the limit and handler again.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*handler_)(int);
};

// Counts the entries of the folder; a result of 0 shows a failed dump created nothing, not even a
// temporary file.
std::size_t files_in(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                std::filesystem::directory_iterator()));
}

// Bytes placed under target names to tell whether a dump touched them.
const Bytes kOld = testing::bytes_of("previous content");

TEST(DumpWriter, SuccessRecordsInOrder) {
  TempDir dir;
  auto index = one_point_index();
  LogCapture capture("debug");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(file_dump(*index, dir / "ok"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto recs = records(capture);
  // At least four records are needed, because the checks below read the first three and the last.
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs.front(), "DEBUG api|\n in file_dump : \"" + (dir / "ok") + "\"");
  EXPECT_EQ(recs[1], "DEBUG hnswio|dump  obtained typename \"f32\"");
  EXPECT_EQ(recs[2], "INFO hnswio|in dump of description");
  EXPECT_EQ(recs.back(), "DEBUG api|\n end of dump");
  EXPECT_NE(std::find(recs.begin(), recs.end(), "DEBUG hnswio|dumping layer 0, nb_point 1"),
            recs.end());
  EXPECT_NE(std::find(recs.begin(), recs.end(),
                      "INFO hnswio|dumped entry_point origin_d 7, p_id PointId(0, 0) "),
            recs.end());
}

// A dump that fails, whatever the reason, leaves what was under the base name (an earlier
// dump, or nothing) and no file of its own.
TEST(DumpWriter, FailedDumpLeavesWhatWasThere) {
  // earlier is dumped under the base name before a case runs. big has 200 points, and its "disk
  // full" case expects the 4096-byte limit to fail the dump with EFBIG.
  auto earlier = testing::build_index<float, DistL2>(20, 3);
  auto big = testing::build_index<float, DistL2>(200, 3);
  // Nothing is inserted, so this index has no entry point.
  Index empty(16, 10, 16, 20, DistL2{});
  auto eight = one_point_index(12, 8);
  struct Case {
    const char* what;
    Index* index;
    std::string out;  // standard output; DATA stands for the data file's quoted name
    std::string error;
    bool data_is_folder = false;
    rlim_t file_limit = 0;  // 0: none
  };
  const Case cases[] = {
      {"no point", &empty, "", "dump of an index without entry point"},
      {"8 layers", eight.get(), "dump of Description, nb_layer != NB_MAX_LAYER\n",
       "dump of Description, nb_layer != NB_MAX_LAYER"},
      {"data file cannot be opened", earlier.get(), "api::file_dumpcould not open file DATA\n",
       "api::file_dump could not open file", true},
      {"disk full", big.get(), "", std::strerror(EFBIG), false, 4096},
  };
  for (const Case& c : cases) {
    // Each case runs once over an earlier dump and once in an empty folder.
    for (const bool was_there : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (was_there ? ", over an earlier dump" : ""));
      TempDir dir;
      const std::string base = dir / "x";
      if (was_there) testing::dump_bytes(*earlier, dir, "x");
      if (c.data_is_folder) {
        // The earlier data file is removed first so the directory can take its name; remove is a
        // no-op when nothing is there.
        std::filesystem::remove(base + ".hnsw.data");
        std::filesystem::create_directory(base + ".hnsw.data");
      }
      const auto before = snapshot(dir);
      IoResult<int> result;
      std::string out;
      {
        // The limit lives only inside this block, so it is lifted before the folder is read and
        // before the next iteration writes its earlier dump.
        std::optional<FileSizeLimit> limit;
        if (c.file_limit != 0) limit.emplace(c.file_limit);
        ::testing::internal::CaptureStdout();
        result = file_dump(*c.index, base);
        out = ::testing::internal::GetCapturedStdout();
      }
      EXPECT_EQ(result, std::unexpected(c.error));
      std::string expected_out = c.out;
      // DATA becomes the quoted data path, e.g. base "/t/x" gives "\"/t/x.hnsw.data\"".
      if (const auto at = expected_out.find("DATA"); at != std::string::npos) {
        expected_out.replace(at, 4, "\"" + base + ".hnsw.data\"");
      }
      EXPECT_EQ(out, expected_out);
      // An equal snapshot shows both that the earlier dump survived unchanged and that no file of
      // the failed dump remains.
      EXPECT_EQ(snapshot(dir), before);
    }
  }
}

// Maximum connections of 256 must be refused before any file is opened: the old graph file keeps
// kOld and no data file appears.
TEST(DumpWriter, MaxConnections256IsRefusedBeforeAnyFile) {
  TempDir dir;
  auto index = one_point_index(256);
  write_file(dir / "x.hnsw.graph", kOld);
  LogCapture capture("error");
  ::testing::internal::CaptureStdout();
  auto result = file_dump(*index, dir / "x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "dump of Description, max_nb_connection > 255\n");
  EXPECT_EQ(result, std::unexpected(std::string("dump of Description, max_nb_connection > 255")));
  EXPECT_EQ(read_file(dir / "x.hnsw.graph"), kOld);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.hnsw.data"));
  // The refusal is printed to standard output, yet nothing is captured under the "error" filter.
  EXPECT_TRUE(records(capture).empty());
  // 255 is stored as it is.
  auto fits = one_point_index(255);
  EXPECT_EQ(file_dump(*fits, dir / "y"), 1);
  // Byte 5 of the graph file holds 255, so the value is stored in a single byte.
  EXPECT_EQ(read_file(dir / "y.hnsw.graph")[5], std::byte{255});
}

TEST(DumpWriter, GraphFileThatCannotBeOpened) {
  TempDir dir;
  auto index = one_point_index();
  struct Case {
    std::string base;
    std::string shown;
  };
  // missing has parent folders that do not exist; with_nul holds a NUL byte, which messages show
  // escaped as "\0".
  const std::string missing = dir / "no/such/dir/x";
  const std::string with_nul = dir / std::string("a\0b", 3);
  for (const Case& c : {Case{missing, missing}, Case{with_nul, (dir / "a") + "\\0b"}}) {
    LogCapture capture("error");
    ::testing::internal::CaptureStdout();
    auto result = file_dump(*index, c.base);
    const std::string graph = "\"" + c.shown + ".hnsw.graph\"";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "api::file_dump: could not open file " + graph + "\n");
    EXPECT_EQ(records(capture),
              std::vector<std::string>{"ERROR api|api::file_dump could not open file " + graph});
    EXPECT_EQ(result, std::unexpected(std::string("api::file_dump could not open file")));
    // Neither failed open leaves any entry in the folder.
    EXPECT_EQ(files_in(dir), 0u);
  }
}

// The data name is a directory. At "trace" only the opening record appears, so no layer is dumped
// or logged once that open fails.
TEST(DumpWriter, DataFileThatCannotBeOpenedLogsOnlyTheOpening) {
  TempDir dir;
  auto index = one_point_index();
  std::filesystem::create_directory(dir / "x.hnsw.data");
  LogCapture capture("trace");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(file_dump(*index, dir / "x").has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(records(capture),
            std::vector<std::string>{"DEBUG api|\n in file_dump : \"" + (dir / "x") + "\""});
}

// A write that fails makes the dump an error, and both files are flushed all the same, the
// second also when the first fails. Targets that are not regular files are written
// directly, which shows what each flush wrote: /dev/full refuses every byte, a pipe keeps
// them.
TEST(DumpWriter, FailedWriteIsAnError) {
  // Writes to /dev/full fail with ENOSPC, the error the dump must return.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  auto index = testing::build_index<float, DistL2>(50, 4);
  // Reference bytes from a normal dump of the same index, compared with what reaches the pipe.
  const testing::DumpFiles whole = testing::dump_bytes(*index, dir, "whole");
  // Both fit a pipe's buffer, so that no reader has to run beside the dump.
  ASSERT_LT(whole.graph.size() + whole.data.size(), 60000u);
  for (const bool graph_fails : {true, false}) {
    SCOPED_TRACE(graph_fails ? "graph file full" : "data file full");
    const std::string base = dir / (graph_fails ? "g" : "d");
    const std::string full = base + (graph_fails ? ".hnsw.graph" : ".hnsw.data");
    const std::string pipe = base + (graph_fails ? ".hnsw.data" : ".hnsw.graph");
    // The failing target is a link to /dev/full, which is written directly as it is not a regular
    // file.
    std::filesystem::create_symlink("/dev/full", full);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening the FIFO read-write does not block on Linux and keeps a reader present while the
    // dump writes; O_NONBLOCK lets drain stop when the pipe is empty.
    const UniqueFd reader = open_name(pipe, O_RDWR | O_NONBLOCK);
    ASSERT_TRUE(reader);
    EXPECT_EQ(file_dump(*index, base), std::unexpected(std::string(std::strerror(ENOSPC))));
    // The pipe holds all of the other file, so it was flushed in full even though its partner
    // failed.
    EXPECT_EQ(drain(reader.get()), graph_fails ? whole.data : whole.graph);
  }
}

// Fails the renames that would put a data file in place.
int rename_but_data(const char* from, const char* to) {
  // Only destinations ending in ".hnsw.data" fail, with errno EIO; graph renames go through
  // std::rename.
  if (std::string_view(to).ends_with(".hnsw.data")) {
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}

// When the data file cannot follow the graph file into place, the graph target gets back
// what it held, so that the pair never mixes two dumps.
TEST(DumpWriter, DataFileThatCannotBePlacedPutsTheGraphFileBack) {
  for (const bool was_there : {true, false}) {
    SCOPED_TRACE(was_there ? "over an earlier pair" : "nothing there before");
    TempDir dir;
    const std::string graph_name = dir / "x.hnsw.graph";
    const std::string data_name = dir / "x.hnsw.data";
    if (was_there) {
      write_file(graph_name, kOld);
      write_file(data_name, kOld);
    }
    const auto before = snapshot(dir);
    // The first pass fails to place the data file and the second succeeds, over the same starting
    // folder.
    for (const RenameFunction rename : {&rename_but_data, RenameFunction{&std::rename}}) {
      auto graph = DumpFile::open(graph_name);
      auto data = DumpFile::open(data_name);
      ASSERT_TRUE(graph && data);
      // Recognisable bytes are written straight to each file's descriptor, so the final snapshot
      // shows which pair landed.
      ASSERT_EQ(::write(graph->fd(), "graph", 5), 5);
      ASSERT_EQ(::write(data->fd(), "data", 4), 4);
      const bool placed = commit_dump(*graph, *data, rename).has_value();
      // Both handles are dropped before the snapshot, so the comparison also shows that
      // uncommitted files leave nothing behind.
      graph.reset();
      data.reset();
      EXPECT_EQ(placed, rename != &rename_but_data);
      if (!placed) {
        EXPECT_EQ(snapshot(dir), before);
      }
    }
    // After the successful pass, the pair holds exactly the new bytes, whatever was there before.
    EXPECT_EQ(snapshot(dir),
              (std::map<std::string, Bytes>{{"x.hnsw.data", testing::bytes_of("data")},
                                            {"x.hnsw.graph", testing::bytes_of("graph")}}));
  }
}

// A replaced file keeps its permission bits and a symbolic link keeps pointing where it did,
// the dump landing there, as if the files had been rewritten in place; a new file gets 0666
// less the process's mask.
TEST(DumpWriter, ReplacedFilesKeepTheirModeAndLinks) {
  TempDir dir;
  auto index = one_point_index();
  // The "fresh" pair gives the reference bytes and the modes of newly created files.
  const testing::DumpFiles expected = testing::dump_bytes(*index, dir, "fresh");
  std::filesystem::create_directory(dir / "real");
  write_file(dir / "real/g", kOld);
  ASSERT_EQ(::chmod((dir / "real/g").c_str(), 0640), 0);
  // The graph target is a relative link into real/g; the dump must land in real/g and leave the
  // link.
  std::filesystem::create_symlink("real/g", dir / "x.hnsw.graph");
  write_file(dir / "x.hnsw.data", kOld);
  ASSERT_EQ(::chmod((dir / "x.hnsw.data").c_str(), 0604), 0);
  ASSERT_EQ(file_dump(*index, dir / "x"), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "x.hnsw.graph"));
  EXPECT_EQ(read_file(dir / "real/g"), expected.graph);
  EXPECT_EQ(read_file(dir / "x.hnsw.data"), expected.data);
  EXPECT_EQ(mode_of(dir / "real/g"), 0640u);
  EXPECT_EQ(mode_of(dir / "x.hnsw.data"), 0604u);
  // umask has no read-only call: setting 0 returns the current mask, which is then restored. With
  // mask 022 a new file gets 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "fresh.hnsw.graph"), 0666u & ~mask);
  EXPECT_EQ(mode_of(dir / "fresh.hnsw.data"), 0666u & ~mask);
}

TEST(DumpWriter, BaseNamesAreUsedAsGiven) {
  TempDir dir;
  auto* handle = testing::make_handle(one_point_index());
  const auto cwd = std::filesystem::current_path();
  // The working directory is switched so an empty base name writes there; it is restored right
  // after.
  std::filesystem::current_path(dir.path());
  // Empty: the suffixes alone, in the working directory; the name pointer is not read.
  EXPECT_EQ(file_dump_f32(handle, 0, nullptr), 1);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir / ".hnsw.graph"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".hnsw.data"));

  const std::string hnsw = dir / "out.hnsw";
  // The suffixes are appended even when the base already ends in ".hnsw".
  EXPECT_EQ(file_dump_i32(handle, hnsw.size(), hnsw.data()), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "out.hnsw.hnsw.graph"));

  // Ill-formed UTF-8 becomes U+FFFD; any of the five names dumps any handle.
  const std::string raw = dir / "ab\xFF";
  EXPECT_EQ(file_dump_u8(handle, raw.size(), raw.data()), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "ab\xEF\xBF\xBD.hnsw.graph"));
  EXPECT_TRUE(std::filesystem::exists(dir / "ab\xEF\xBF\xBD.hnsw.data"));

  const std::string missing = dir / "none/x";
  ::testing::internal::CaptureStdout();
  // A failed dump returns -1 through the exported functions.
  EXPECT_EQ(file_dump_u16(handle, missing.size(), missing.data()), -1);
  ::testing::internal::GetCapturedStdout();
  // Still usable after a failed dump.
  EXPECT_EQ(file_dump_u32(handle, hnsw.size(), hnsw.data()), 1);
  testing::release(handle);
}

TEST(DumpWriter, ExportLogsOneRecordOfItsOwn) {
  TempDir dir;
  auto* handle = testing::make_handle(one_point_index());
  // The filter keeps only the libext target, so api and hnswio records are excluded.
  LogCapture capture("velkan::core::index::navgraph::libext=info");
  const std::string base = dir / "x";
  EXPECT_EQ(file_dump_f32(handle, base.size(), base.data()), 1);
  EXPECT_EQ(records(capture),
            std::vector<std::string>{"INFO libext|receiving request for file dump"});
  testing::release(handle);
}

TEST(DumpWriter, SecondDumpReplacesTheFirst) {
  TempDir dir;
  auto big = testing::build_index<float, DistL2>(40, 3);
  auto small = one_point_index();
  ASSERT_EQ(file_dump(*big, dir / "x"), 1);
  ASSERT_EQ(file_dump(*small, dir / "x"), 1);
  ASSERT_EQ(file_dump(*small, dir / "y"), 1);
  // Byte-equal files show the second dump left no tail of the larger first one.
  EXPECT_EQ(read_file(dir / "x.hnsw.graph"), read_file(dir / "y.hnsw.graph"));
  EXPECT_EQ(read_file(dir / "x.hnsw.data"), read_file(dir / "y.hnsw.data"));
}

}  // namespace
}  // namespace velkan
