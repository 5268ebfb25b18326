#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/dist/dist_l2.h"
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

std::unique_ptr<Index> one_point_index(std::uint64_t m = 16, std::uint64_t nb_layer = 16) {
  auto index = std::make_unique<Index>(m, 10, nb_layer, 20, DistL2{});
  index->point_indexation.force_level_for_testing(0);
  index->insert(std::vector<float>{1.0f, 2.0f}, 7);
  return index;
}

std::size_t files_in(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                std::filesystem::directory_iterator()));
}

const Bytes kOld = testing::bytes_of("previous content");

TEST(DumpWriter, SuccessRecordsInOrder) {
  TempDir dir;
  auto index = one_point_index();
  LogCapture capture("debug");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(file_dump(*index, dir / "ok"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto recs = records(capture);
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

TEST(DumpWriter, EmptyIndexWritesHeaderAndEmptyLayersOnly) {
  TempDir dir;
  Index index(16, 10, 16, 20, DistL2{});
  ::testing::internal::CaptureStdout();
  auto result = file_dump(index, dir / "empty");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(result.has_value());
  const Bytes graph = read_file(dir / "empty.hnsw.graph");
  EXPECT_EQ(graph.size(), 93u + 1 + 16 * 12);
  EXPECT_EQ(load_le<std::uint64_t>(graph.data() + 15), 0u);  // nb_point
  EXPECT_EQ(load_le<std::uint64_t>(graph.data() + 23), 0u);  // dimension
  ByteBuilder data;
  data.put(MAGICDATAP).put<std::uint64_t>(0);
  EXPECT_EQ(read_file(dir / "empty.hnsw.data"), data.bytes);
}

TEST(DumpWriter, LayerCountOtherThanSixteenLeavesSevenBytes) {
  TempDir dir;
  auto index = one_point_index(12, 8);
  write_file(dir / "x.hnsw.graph", kOld);
  write_file(dir / "x.hnsw.data", kOld);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ::testing::internal::CaptureStdout();
    auto result = file_dump(*index, dir / "x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "dump of Description, nb_layer != NB_MAX_LAYER\n");
    EXPECT_EQ(result,
              std::unexpected(std::string("dump of Description, nb_layer != NB_MAX_LAYER")));
    ByteBuilder head;
    head.put(MAGICDESCR).put<std::uint8_t>(1).put<std::uint8_t>(12).put<std::uint8_t>(8);
    EXPECT_EQ(read_file(dir / "x.hnsw.graph"), head.bytes);
    EXPECT_TRUE(read_file(dir / "x.hnsw.data").empty());
  }
}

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
  EXPECT_TRUE(records(capture).empty());
  // 255 is stored as it is.
  auto fits = one_point_index(255);
  EXPECT_EQ(file_dump(*fits, dir / "y"), 1);
  EXPECT_EQ(read_file(dir / "y.hnsw.graph")[5], std::byte{255});
}

TEST(DumpWriter, GraphFileThatCannotBeOpened) {
  TempDir dir;
  auto index = one_point_index();
  struct Case {
    std::string base;
    std::string shown;
  };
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
    EXPECT_EQ(files_in(dir), 0u);
  }
}

TEST(DumpWriter, DataFileThatCannotBeOpenedLeavesEmptyGraphFile) {
  TempDir dir;
  auto index = one_point_index();
  write_file(dir / "x.hnsw.graph", kOld);
  std::filesystem::create_directory(dir / "x.hnsw.data");
  LogCapture capture("trace");
  ::testing::internal::CaptureStdout();
  auto result = file_dump(*index, dir / "x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "api::file_dumpcould not open file \"" + (dir / "x.hnsw.data") + "\"\n");
  EXPECT_EQ(result, std::unexpected(std::string("api::file_dump could not open file")));
  EXPECT_TRUE(read_file(dir / "x.hnsw.graph").empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x.hnsw.data"));
  // Only the opening record: nothing of the dump itself.
  EXPECT_EQ(records(capture),
            std::vector<std::string>{"DEBUG api|\n in file_dump : \"" + (dir / "x") + "\""});
}

TEST(DumpWriter, FailedWriteIsAnError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  auto index = testing::build_index<float, DistL2>(50, 4);
  std::filesystem::create_symlink("/dev/full", dir / "x.hnsw.data");
  EXPECT_FALSE(file_dump(*index, dir / "x").has_value());
  std::filesystem::remove(dir / "x.hnsw.data");
  std::filesystem::create_symlink("/dev/full", dir / "y.hnsw.graph");
  EXPECT_FALSE(file_dump(*index, dir / "y").has_value());
}

TEST(DumpWriter, BaseNamesAreUsedAsGiven) {
  TempDir dir;
  auto* handle = testing::make_handle(one_point_index());
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Empty: the suffixes alone, in the working directory; the name pointer is not read.
  EXPECT_EQ(file_dump_f32(handle, 0, nullptr), 1);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir / ".hnsw.graph"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".hnsw.data"));

  const std::string hnsw = dir / "out.hnsw";
  EXPECT_EQ(file_dump_i32(handle, hnsw.size(), hnsw.data()), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "out.hnsw.hnsw.graph"));

  // Ill-formed UTF-8 becomes U+FFFD; any of the five names dumps any handle.
  const std::string raw = dir / "ab\xFF";
  EXPECT_EQ(file_dump_u8(handle, raw.size(), raw.data()), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "ab\xEF\xBF\xBD.hnsw.graph"));
  EXPECT_TRUE(std::filesystem::exists(dir / "ab\xEF\xBF\xBD.hnsw.data"));

  const std::string missing = dir / "none/x";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(file_dump_u16(handle, missing.size(), missing.data()), -1);
  ::testing::internal::GetCapturedStdout();
  // Still usable after a failed dump.
  EXPECT_EQ(file_dump_u32(handle, hnsw.size(), hnsw.data()), 1);
  testing::release(handle);
}

TEST(DumpWriter, ExportLogsOneRecordOfItsOwn) {
  TempDir dir;
  auto* handle = testing::make_handle(one_point_index());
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
  EXPECT_EQ(read_file(dir / "x.hnsw.graph"), read_file(dir / "y.hnsw.graph"));
  EXPECT_EQ(read_file(dir / "x.hnsw.data"), read_file(dir / "y.hnsw.data"));
}

}  // namespace
}  // namespace velkan
