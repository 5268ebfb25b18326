/*
 * Tests header reading both through the exported load_hnsw_description and directly through
 * load_description. It checks what the exported record holds, which headers are refused with which
 * printed line, error text and log records, and that a refused dump leaves the earlier header
 * readable. The Header fixture writes bytes to a temporary h.hnsw.graph, calls the export with the
 * name's length and bytes, and keeps the captured standard output in out_ for exact matching.
 * Records from the export are freed with release.
 */
#include <gtest/gtest.h>

#include "core/index/navgraph/api/file_dump.h"
#include "core/index/navgraph/dist/dist_l2.h"
#include "dump_fixture.h"
#include "velkan/velkan.h"

namespace velkan {
namespace {

using testing::Bytes;
using testing::LogCapture;
using testing::records;
using testing::TempDir;
using testing::write_file;

// A valid header whose fields all differ, so each can be told apart in the record and in the log
// lines.
Description sample() {
  Description d;
  d.dumpmode = 1;
  d.max_nb_connection = 24;
  d.nb_layer = 16;
  d.ef = 400;
  d.nb_point = 12345;
  d.dimension = 77;
  d.dist_name = "velkan::core::index::navgraph::dist::DistL2";
  d.t_name = "f32";
  return d;
}

class Header : public ::testing::Test {
 protected:
  // Every call writes over the same file, so each read sees only the bytes just given.
  DescriptionApi* read(const Bytes& bytes) {
    const std::string name = dir_ / "h.hnsw.graph";
    write_file(name, bytes);
    return read_name(name);
  }
  DescriptionApi* read_name(const std::string& name) {
    ::testing::internal::CaptureStdout();
    // The export takes a length and a pointer to the name's bytes; standard output is captured
    // around this call alone.
    DescriptionApi* d = load_hnsw_description(name.size(), name.data());
    out_ = ::testing::internal::GetCapturedStdout();
    return d;
  }
  // The exact line the export prints when the header reader refuses, including the space before
  // the newline.
  std::string not_read_line() {
    return "could not get descrption of hnsw from file \"" + (dir_ / "h.hnsw.graph") + "\" \n";
  }

  TempDir dir_;
  std::string out_;
};

// The record and its names go back to the C heap they came from.
void release(DescriptionApi* d) {
  if (d == nullptr) return;
  // A name of length zero is not freed, because its pointer is then the value 8, as
  // ValuesNoIndexCouldHaveAreReported checks.
  if (d->dist_name_len > 0) std::free(d->dist_name);
  if (d->t_name_len > 0) std::free(d->t_name);
  std::free(d);
}

// Names are read by length, so no terminator is needed.
std::string text(const std::uint8_t* p, std::uint64_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST_F(Header, DumpHeaderIsExportedAsItStands) {
  // build_index uses 12 connections and ef 32, and the record must carry those values; a
  // successful read prints nothing.
  auto index = testing::build_index<float, DistL2>(25, 3, 12);
  testing::dump_bytes(*index, dir_, "idx");
  DescriptionApi* d = read_name(dir_ / "idx.hnsw.graph");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(d->dumpmode, 1);
  EXPECT_EQ(d->max_nb_connection, 12);
  EXPECT_EQ(d->nb_layer, 16);
  EXPECT_EQ(d->ef, 32u);
  EXPECT_EQ(d->nb_point, 25u);
  EXPECT_EQ(d->dimension, 3u);
  EXPECT_EQ(text(d->dist_name, d->dist_name_len), "velkan::core::index::navgraph::dist::DistL2");
  EXPECT_EQ(text(d->t_name, d->t_name_len), "f32");
  release(d);
}

// Header values no index could produce are still exported. A dumpmode byte of 0 comes back as 1,
// along with 200 layers, an empty distance name and a 256-byte element name, the longest accepted
// given the 257-byte refusals below.
TEST_F(Header, ValuesNoIndexCouldHaveAreReported) {
  Description h = sample();
  h.dumpmode = 0;
  h.nb_layer = 200;
  h.dist_name = "";
  h.t_name = std::string(256, 'x');
  DescriptionApi* d = read(testing::header_bytes(h));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dumpmode, 1);  // always 1, whatever the byte holds
  EXPECT_EQ(d->nb_layer, 200);
  EXPECT_EQ(d->ef, 400u);
  EXPECT_EQ(d->nb_point, 12345u);
  EXPECT_EQ(d->dimension, 77u);
  EXPECT_EQ(d->dist_name_len, 0u);
  // An empty name gives length zero and a non-null pointer, so release has to test the length, not
  // the pointer.
  EXPECT_EQ(d->dist_name, reinterpret_cast<std::uint8_t*>(std::uintptr_t{8}));
  EXPECT_EQ(text(d->t_name, d->t_name_len), std::string(256, 'x'));
  release(d);
}

TEST_F(Header, RefusedHeaders) {
  struct Case {
    const char* what;
    Bytes bytes;
    // An empty line means nothing is printed; an empty error leaves load_description's text
    // unchecked.
    std::string line;   // printed by the header reader, before the export's own line
    std::string error;  // of load_description
  };
  Description long_dist = sample();
  long_dist.dist_name = std::string(257, 'd');
  Description long_t = sample();
  long_t.t_name = std::string(257, 't');
  Description bad_utf8 = sample();
  bad_utf8.t_name = "f\xFF";
  const Bytes good = testing::header_bytes(sample());
  // The 257-byte names exceed the limit, "f\xFF" is not valid UTF-8, and the last three cases cut
  // the header before a field ends.
  const Case cases[] = {
      {"old magic", testing::header_bytes(sample(), MAGICDESCR_OLD), "old version of dump\n",
       "old format of dump"},
      {"other magic", testing::header_bytes(sample(), 0x12345678), "",
       "bad magic at descr beginning"},
      {"long distance name", testing::header_bytes(long_dist),
       " length of distance name should not exceed 256\n", "bad lenght for distance name"},
      {"long element name", testing::header_bytes(long_t),
       " length of T name should not exceed 256\n", "bad lenght for T name"},
      {"ill-formed name", testing::header_bytes(bad_utf8), "", ""},
      {"empty", {}, "", ""},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), "", ""},
      {"cut in a name", Bytes(good.begin(), good.end() - 1), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader in(c.bytes);
    ::testing::internal::CaptureStdout();
    auto refused = load_description(in);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error(), c.error);
    }
    // At error level, only the export's own record is expected, not the reader's debug and info
    // records.
    LogCapture capture("error");
    EXPECT_EQ(read(c.bytes), nullptr);
    EXPECT_EQ(out_, c.line + not_read_line());
    EXPECT_EQ(records(capture), std::vector<std::string>{
                                    "ERROR libext|could not get descrption of hnsw from file \"" +
                                    (dir_ / "h.hnsw.graph") + "\""});
  }
}

TEST_F(Header, HeaderReaderRecords) {
  LogCapture capture("debug");
  // At debug level, the reader logs the magic in hex without leading zeros and stops after the bad
  // magic, before the export's error.
  EXPECT_EQ(read(testing::header_bytes(sample(), 0x01020304)), nullptr);
  EXPECT_EQ(records(capture),
            (std::vector<std::string>{"DEBUG hnswio| magic 1020304 ", "INFO hnswio|bad magic",
                                      "ERROR libext|could not get descrption of hnsw from file \"" +
                                          (dir_ / "h.hnsw.graph") + "\""}));
  // Clearing makes the second read's records be compared alone.
  capture.clear();
  DescriptionApi* d = read(testing::header_bytes(sample()));
  ASSERT_NE(d, nullptr);
  // Each header field gets its own record in file order, and the exact spacing is part of what is
  // matched.
  EXPECT_EQ(records(capture), (std::vector<std::string>{
                                  "DEBUG hnswio| magic 2A677F ",
                                  "INFO hnswio| dumpmode 1 ",
                                  "INFO hnswio| max_nb_connection 24 ",
                                  "INFO hnswio|nb_layer  16 ",
                                  "INFO hnswio|ef  400 ",
                                  "INFO hnswio|nb_point 12345 dimension 77 ",
                                  "DEBUG hnswio|length of distance name 43 ",
                                  "DEBUG hnswio|distance name "
                                  "\"velkan::core::index::navgraph::dist::DistL2\" ",
                                  "DEBUG hnswio|length of T  name 3 ",
                                  "DEBUG hnswio|T type name \"f32\" ",
                                  "DEBUG hnswio| end of description load \n",
                              }));
  release(d);
}

TEST_F(Header, MissingFileAndDecodedNames) {
  const std::string base = dir_ / "idx";
  LogCapture capture("error");
  EXPECT_EQ(read_name(base), nullptr);
  const std::string line =
      "no such file, load_hnsw_description: could not open file \"" + base + "\"";
  // For a missing file, the export prints and logs the same line.
  EXPECT_EQ(out_, line + "\n");
  EXPECT_EQ(records(capture), std::vector<std::string>{"ERROR libext|" + line});

  // The file is created under the replacement character's UTF-8 bytes. Opening it through the raw
  // byte 0xFF succeeds, so the export decodes name bytes, replacing the ill-formed one.
  write_file(dir_ / "g\xEF\xBF\xBD", testing::header_bytes(sample()));
  DescriptionApi* d = read_name(dir_ / "g\xFF");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->nb_point, 12345u);
  release(d);
}

// A refused dump writes no header of its own: the earlier dump's stays readable.
TEST_F(Header, RefusedDumpsLeaveTheEarlierHeader) {
  auto earlier = testing::build_index<float, DistL2>(12, 3);
  ASSERT_EQ(file_dump(*earlier, dir_ / "x"), 1);
  // An index with no points is refused.
  Hnsw<float, DistL2> empty(16, 10, 16, 20, DistL2{});
  EXPECT_FALSE(file_dump(empty, dir_ / "x").has_value());
  // An index built with 8 layers is refused too; what it prints is discarded.
  Hnsw<float, DistL2> eight(16, 10, 8, 20, DistL2{});
  eight.insert(std::vector<float>{1.0f}, 1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(file_dump(eight, dir_ / "x").has_value());
  ::testing::internal::GetCapturedStdout();

  DescriptionApi* d = read_name(dir_ / "x.hnsw.graph");
  ASSERT_NE(d, nullptr);
  // All of these values are the 12-point, 3-dimension earlier dump's.
  EXPECT_EQ(d->nb_point, 12u);
  EXPECT_EQ(d->dimension, 3u);
  EXPECT_EQ(d->nb_layer, 16);
  release(d);
}

}  // namespace
}  // namespace velkan
