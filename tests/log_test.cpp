/*
 * Tests the platform logger. OSTRA_LOG directives (comma-separated target=level items, optionally
 * followed by / and a message regex) set per-target levels and g_max_level. Other tests cover the
 * line layout, and colour chosen by OSTRA_LOG_STYLE, TERM, NO_COLOR and whether standard error is
 * a terminal. Also covered are concurrent initialisation, whole lines under concurrent emission,
 * and lazy message formatting. LogTest resets the logger around every test and sends lines to
 * lines_ through the test sink, and its EnvGuard members restore the variables a test changes.
 * Once installed, the logger keeps its configuration until reset_for_testing, so cases that need a
 * new configuration reset first.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/index/navgraph/targets.h"

namespace velkan::log {
namespace {

using targets::kApi;
using targets::kDist;
using targets::kHnsw;
using targets::kHnswio;
using targets::kLibext;

// A null value unsets the variable rather than setting it empty.
void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Saves the value at construction and, on destruction, restores it or unsets it if it was
  // absent. name_ is not copied, so it must outlive the guard; string literals do.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() { set_env(name_, saved_ ? saved_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class LogTest : public ::testing::Test {
 protected:
  // The reset comes before installing the sink, so each test starts with no logger installed.
  void SetUp() override {
    reset_for_testing();
    set_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    reset_for_testing();
    set_sink_for_testing({});
  }

  // Runs the initialiser with the given OSTRA_LOG (nullptr: unset); returns its warnings.
  static std::string init_with(const char* value) {
    // Warnings about bad directives go to standard error, so they are captured around
    // init_from_env.
    set_env("OSTRA_LOG", value);
    testing::internal::CaptureStderr();
    init_from_env();
    return testing::internal::GetCapturedStderr();
  }

  // Members are built before SetUp and destroyed after TearDown, so environment changes a test
  // makes do not leak into later tests.
  EnvGuard log_{"OSTRA_LOG"};
  EnvGuard style_{"OSTRA_LOG_STYLE"};
  EnvGuard term_{"TERM"};
  EnvGuard no_color_{"NO_COLOR"};
  std::vector<std::string> lines_;
};

// Whether text is a UTC timestamp of the form YYYY-MM-DDThh:mm:ssZ.
bool is_timestamp(std::string_view text) {
  // A 'd' position takes any digit, and every other position must match exactly, 20 characters in
  // all.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The line with its first timestamp replaced by TS, so layouts compare exactly.
std::string without_timestamp(const std::string& line) {
  // Replaces the first 20-character window shaped like a timestamp. If none is found, the returned
  // text fails any layout comparison.
  for (std::size_t at = 0; at + 20 <= line.size(); ++at) {
    if (is_timestamp(std::string_view(line).substr(at, 20))) {
      return line.substr(0, at) + "TS" + line.substr(at + 20);
    }
  }
  return "no timestamp in " + line;
}

TEST_F(LogTest, NothingPassesBeforeInstallation) {
  // Before installation g_max_level is Off, so even Error is dropped.
  EXPECT_EQ(g_max_level.load(), static_cast<int>(Level::Off));
  EXPECT_FALSE(enabled(Level::Error, kApi));
  emit(Level::Error, kApi, "lost");
  EXPECT_TRUE(lines_.empty());
}

struct Check {
  Level level;
  std::string_view target;
  bool passes;
};

struct FilterCase {
  const char* value;
  std::string warnings;
  Level max_level;
  std::vector<Check> checks;
};

TEST_F(LogTest, DirectivesDecideWhichRecordsPass) {
  const std::string bad_level = "warning: invalid logging spec 'verbose', ignoring it\n";
  // Each case gives OSTRA_LOG, the expected warnings, the resulting g_max_level (the highest level
  // any directive allows) and per-target checks. For example, "warn,...hnswio=debug" yields Debug.
  // Unset, empty, invalid or non-UTF-8 values fall back to Error for every target.
  const FilterCase cases[] = {
      {nullptr,
       "",
       Level::Error,
       {{Level::Error, kHnsw, true}, {Level::Error, kLibext, true}, {Level::Warn, kHnsw, false}}},
      {"", "", Level::Error, {{Level::Error, kApi, true}, {Level::Warn, kApi, false}}},
      {"info",
       "",
       Level::Info,
       {{Level::Info, kDist, true}, {Level::Warn, kApi, true}, {Level::Debug, kDist, false}}},
      {"WaRn", "", Level::Warn, {{Level::Warn, kApi, true}, {Level::Info, kApi, false}}},
      {"off", "", Level::Off, {{Level::Error, kApi, false}}},
      {"velkan::core::index::navgraph::libext=trace",
       "",
       Level::Trace,
       {{Level::Trace, kLibext, true}, {Level::Error, kHnsw, false}}},
      {"warn,velkan::core::index::navgraph::hnswio=debug",
       "",
       Level::Debug,
       {{Level::Debug, kHnswio, true},
        {Level::Trace, kHnswio, false},
        {Level::Warn, kApi, true},
        {Level::Info, kApi, false}}},
      // A name covers every target it begins, byte for byte.
      {"velkan::core::index::navgraph::hnsw=trace",
       "",
       Level::Trace,
       {{Level::Trace, kHnswio, true}, {Level::Trace, kHnsw, true}, {Level::Error, kApi, false}}},
      // The longest matching name wins whatever the order given.
      {"velkan::core::index::navgraph::hnsw=error,velkan=trace,info",
       "",
       Level::Trace,
       {{Level::Trace, kDist, true}, {Level::Warn, kHnsw, false}, {Level::Warn, kHnswio, false}}},
      {"off,velkan::core::index::navgraph::api=info",
       "",
       Level::Info,
       {{Level::Info, kApi, true}, {Level::Error, kDist, false}}},
      // A later directive of the same name replaces the earlier level.
      {"velkan=debug,velkan=info",
       "",
       Level::Info,
       {{Level::Info, kHnsw, true}, {Level::Debug, kHnsw, false}}},
      {"  velkan = , , ", "", Level::Trace, {{Level::Trace, "velkan x", true}}},
      // White space before the "=" stays part of the name.
      {"velkan::core =debug",
       "",
       Level::Debug,
       {{Level::Debug, "velkan::core x", true}, {Level::Error, kHnsw, false}}},
      // Numbers are not levels: "3" names a target.
      {"3", "", Level::Trace, {{Level::Trace, "3d", true}, {Level::Error, kApi, false}}},
      {"velkan=verbose",
       bad_level,
       Level::Error,
       {{Level::Error, kHnsw, true}, {Level::Warn, kHnsw, false}}},
      {"info,velkan= verbose ", bad_level, Level::Info, {{Level::Info, kHnsw, true}}},
      {"a=b=c",
       "warning: invalid logging spec 'a=b=c', ignoring it\n",
       Level::Error,
       {{Level::Error, kApi, true}}},
      {"info/x/y",
       "warning: invalid logging spec 'info/x/y', ignoring it (too many '/'s)\n",
       Level::Error,
       {{Level::Error, kApi, true}, {Level::Info, kApi, false}}},
      // Not valid UTF-8: as if unset.
      {"info,\xff", "", Level::Error, {{Level::Error, kApi, true}, {Level::Info, kApi, false}}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // A reset is needed per case because a second initialisation keeps the first configuration.
    reset_for_testing();
    EXPECT_EQ(init_with(c.value), c.warnings);
    EXPECT_EQ(g_max_level.load(), static_cast<int>(c.max_level));
    for (const Check& check : c.checks) {
      // enabled and emit must agree on every check: one line when enabled, none otherwise.
      EXPECT_EQ(enabled(check.level, check.target), check.passes)
          << "level " << static_cast<int>(check.level) << " target " << check.target;
      lines_.clear();
      emit(check.level, check.target, "m");
      EXPECT_EQ(lines_.size(), check.passes ? 1u : 0u);
    }
  }
}

TEST_F(LogTest, MessageFilterMatchesAnywhereButLeavesEnabledAlone) {
  // After "/" the regex is searched anywhere in the message. It filters only emitted lines and
  // does not change enabled. The Debug "dump" line is dropped by level.
  EXPECT_EQ(init_with("info/dump"), "");
  emit(Level::Info, kHnswio, "start dump now");
  emit(Level::Info, kHnswio, "reload");
  emit(Level::Debug, kHnswio, "dump");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("] start dump now\n"));
  EXPECT_TRUE(enabled(Level::Info, kHnswio));
}

TEST_F(LogTest, MessageFilterMatchesBytes) {
  // Pattern and message are plain bytes: "." is one byte, and a message need not be UTF-8.
  const struct {
    const char* filter;
    std::string_view message;
    bool passes;
  } cases[] = {
      {"dump", "a dump here", true},
      {"^dump", "a dump", false},
      {"dump$", "a dump", true},
      {"load|dump", "reload", true},
      {"[0-9]+ points", "has 12 points", true},
      {"\\d\\s\\w", "x1 y", true},
      {"caf\xc3\xa9", "un caf\xc3\xa9", true},
      {"^caf.$", "caf\xc3\xa9", false},
      {"^caf..$", "caf\xc3\xa9", true},
      {"x.y", "x\xffy", true},
      {"a.b", "a\nb", false},
      {"", "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    reset_for_testing();
    // The "info/" prefix sets level info with the case's filter.
    EXPECT_EQ(init_with((std::string("info/") + c.filter).c_str()), "");
    lines_.clear();
    emit(Level::Info, kApi, c.message);
    EXPECT_EQ(lines_.size(), c.passes ? 1u : 0u);
  }
}

TEST_F(LogTest, LongMessagesAndDeepFiltersCannotCrash) {
  init_with("warn/unknow.*z");
  // A 1 MiB message that does not match the filter is dropped, and the same message with a
  // trailing z passes.
  std::string message = "unknow " + std::string(1 << 20, 'a');
  emit(Level::Warn, kApi, message);
  EXPECT_TRUE(lines_.empty());
  message += 'z';
  emit(Level::Warn, kApi, message);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("az\n"));

  reset_for_testing();
  lines_.clear();
  constexpr std::size_t kDepth = 30000;
  // The filter is nested 30000 parentheses deep around "dump". It still compiles and matches only
  // the message containing "dump".
  const std::string deep = std::string(kDepth, '(') + "dump" + std::string(kDepth, ')');
  EXPECT_EQ(init_with(("info/" + deep).c_str()), "");
  emit(Level::Info, kApi, "a dump");
  emit(Level::Info, kApi, "a reload");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("] a dump\n"));
}

TEST_F(LogTest, BadRegexWarnsAndKeepsDirectives) {
  const struct {
    const char* value;
    const char* warning;
  } cases[] = {
      {"info/[", "warning: invalid regex filter - missing ]: [\n"},
      {"info/(dump", "warning: invalid regex filter - missing ): (dump\n"},
      // Back-references and look-arounds need backtracking: refused.
      {"info/(a)\\1", "warning: invalid regex filter - invalid escape sequence: \\1\n"},
      {"info/(?=a)", "warning: invalid regex filter - invalid perl operator: (?=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    reset_for_testing();
    // A bad regex prints a warning naming the fault, but "info" stays in force: Info passes and
    // Debug does not, so exactly one line comes out.
    EXPECT_EQ(init_with(c.value), c.warning);
    lines_.clear();
    emit(Level::Info, kApi, "anything");
    emit(Level::Debug, kApi, "anything");
    EXPECT_EQ(lines_.size(), 1u);
  }
}

TEST_F(LogTest, SecondCallKeepsFirstConfigurationButStillWarns) {
  // The second initialisation still parses and reports its bad level, but Info remains the
  // maximum.
  init_with("info");
  EXPECT_EQ(init_with("trace,velkan=verbose"),
            "warning: invalid logging spec 'verbose', ignoring it\n");
  EXPECT_EQ(g_max_level.load(), static_cast<int>(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug, kApi));
  EXPECT_TRUE(enabled(Level::Info, kApi));
}

TEST_F(LogTest, ConcurrentCallsInstallOneLogger) {
  // Racing call i brings its own configuration: only target "t<i>", at its own level.
  constexpr int kCalls = 8;
  constexpr std::pair<Level, const char*> kLevels[] = {{Level::Warn, "warn"},
                                                       {Level::Info, "info"},
                                                       {Level::Debug, "debug"},
                                                       {Level::Trace, "trace"}};
  // Call i enables only target t<i>, at a level no lower than Warn, so a Warn check finds whose
  // configuration won.
  auto value_of = [&](int i) {
    return fmt::format("t{}={}", i, kLevels[i % std::size(kLevels)].second);
  };
  // The call whose configuration is in force; -1 for none, -2 for a mixture.
  auto in_force = [] {
    int found = -1;
    // The scan also covers t<kCalls>, the configuration the main thread tries after each round.
    for (int i = 0; i <= kCalls; ++i) {
      if (!enabled(Level::Warn, fmt::format("t{}", i))) continue;
      if (found != -1) return -2;
      found = i;
    }
    return found;
  };
  // The same threads race round after round, each round from no logger at all.
  constexpr int kRounds = 5000;
  // -1 keeps every thread waiting until round 0 is released. finished counts the calls that have
  // returned in the current round.
  std::atomic<int> started{-1};
  std::atomic<int> finished{0};
  std::vector<int> seen(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      const std::string value = value_of(i);
      for (int round = 0; round < kRounds; ++round) {
        while (started.load() < round) std::this_thread::yield();
        init_from_values(value, std::nullopt);
        // Recorded right after the thread's own call returns, so each caller must already see the
        // winning configuration.
        seen[i] = in_force();
        finished.fetch_add(1);
      }
    });
  }
  std::string failure;
  for (int round = 0; round < kRounds; ++round) {
    // The reset and the zeroing of finished come before started is raised, so no call of the round
    // sees the previous logger.
    reset_for_testing();
    finished.store(0);
    started.store(round);
    while (finished.load() < kCalls) std::this_thread::yield();
    const int winner = in_force();
    const int max_level = g_max_level.load();
    // This extra call must change neither the configuration in force nor g_max_level.
    init_from_values(value_of(kCalls), std::nullopt);
    // Every call, once returned, found the one configuration that stays, with its level.
    const bool one = winner >= 0 && seen == std::vector<int>(kCalls, winner) &&
                     max_level == static_cast<int>(kLevels[winner % std::size(kLevels)].first) &&
                     in_force() == winner && g_max_level.load() == max_level;
    // Keeps only the first failing round, so one readable message is reported.
    if (!one && failure.empty()) {
      failure = fmt::format("round {}: in force {}, seen {}, maximum level {}", round, winner,
                            fmt::join(seen, " "), max_level);
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failure, "");
}

// The current UTC time in the timestamp layout, taken just before and just after the emit.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

TEST_F(LogTest, LineLayout) {
  init_with("trace");
  const std::string before = utc_now();
  emit(Level::Warn, kDist, "hi there");
  const std::string after = utc_now();
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& line = lines_[0];
  // The layout is "[timestamp LEVEL target] message". Level names are padded to five characters.
  EXPECT_EQ(without_timestamp(line), "[TS WARN  velkan::core::index::navgraph::dist] hi there\n");
  const std::string stamp = line.substr(1, 20);
  // The second may change between utc_now and emit, so either bound is accepted.
  EXPECT_TRUE(stamp == before || stamp == after) << stamp;

  const std::pair<Level, const char*> names[] = {{Level::Error, "ERROR"},
                                                 {Level::Warn, "WARN "},
                                                 {Level::Info, "INFO "},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : names) {
    lines_.clear();
    emit(level, kApi, "m");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(without_timestamp(lines_[0]),
              std::string("[TS ") + name + " velkan::core::index::navgraph::api] m\n");
  }
}

TEST_F(LogTest, ContinuationLinesAreIndented) {
  init_with("info");
  // One emit of a multi-line message gives one sink call, with each continuation line indented by
  // four spaces.
  emit(Level::Info, kApi, "one\ntwo\nthree");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("] one\n    two\n    three\n")) << lines_[0];
}

TEST_F(LogTest, AlwaysColoursEvenIntoAFile) {
  set_env("OSTRA_LOG_STYLE", "always");
  init_with("trace");
  // Clearing the sink sends output to standard error, which the capture turns into a file.
  set_sink_for_testing({});
  // Each expected escape sequence is compared whole, along with the brackets and the indented
  // continuation line.
  const std::string bracket_open = "\x1b[0m\x1b[38;5;8m[\x1b[0m";
  const std::string bracket_close = "\x1b[0m\x1b[38;5;8m]\x1b[0m";
  const std::pair<Level, std::string> styled[] = {
      {Level::Error, "\x1b[0m\x1b[1m\x1b[31mERROR\x1b[0m"},
      {Level::Warn, "\x1b[0m\x1b[33mWARN \x1b[0m"},
      {Level::Info, "\x1b[0m\x1b[32mINFO \x1b[0m"},
      {Level::Debug, "\x1b[0m\x1b[34mDEBUG\x1b[0m"},
      {Level::Trace, "\x1b[0m\x1b[36mTRACE\x1b[0m"}};
  for (const auto& [level, name] : styled) {
    testing::internal::CaptureStderr();  // standard error becomes a file
    emit(level, kHnsw, "a\nb");
    EXPECT_EQ(without_timestamp(testing::internal::GetCapturedStderr()),
              bracket_open + "TS " + name + " velkan::core::index::navgraph::hnsw" + bracket_close +
                  " a\n    b\n");
  }
}

TEST_F(LogTest, OtherStylesGiveNoColourOnAFile) {
  // "ALWAYS" in upper case, an empty value and an unset variable all give no colour on a file.
  for (const char* style : {"never", "ALWAYS", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(style == nullptr ? "(unset)" : style);
    reset_for_testing();
    set_env("OSTRA_LOG_STYLE", style);
    set_env("TERM", "xterm");
    set_env("NO_COLOR", nullptr);
    init_with("info");
    lines_.clear();
    emit(Level::Error, kApi, "m");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].find('\x1b'), std::string::npos);
  }
}

// Installs the logger while standard error is a terminal (a pseudo-terminal).
void init_on_terminal() {
  // Opens a pseudo-terminal pair and makes its slave side standard error only while init_from_env
  // runs, so the terminal check sees a terminal. The original standard error is then restored.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(slave, STDERR_FILENO);
  init_from_env();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(slave);
  close(master);
}

TEST_F(LogTest, AutomaticColourOnATerminalFollowsTermAndNoColor) {
  const struct {
    const char* term;
    const char* no_color;
    bool coloured;
  } cases[] = {
      {"xterm", nullptr, true}, {"xterm", "", false},      {"xterm", "0", false},
      {"dumb", nullptr, false}, {nullptr, nullptr, false},
  };
  set_env("OSTRA_LOG", "info");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + " / " +
                 (c.no_color ? c.no_color : "(unset)"));
    reset_for_testing();
    set_env("TERM", c.term);
    set_env("NO_COLOR", c.no_color);
    init_on_terminal();
    lines_.clear();
    emit(Level::Info, kApi, "m");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].find('\x1b') != std::string::npos, c.coloured);
  }
}

TEST_F(LogTest, ThreadKeepsItsFirstColourAnswer) {
  set_env("OSTRA_LOG", "info");
  set_env("TERM", "xterm");
  set_env("NO_COLOR", nullptr);
  init_on_terminal();
  // The main thread decided on colour while standard error was the terminal. It keeps that answer
  // after NO_COLOR is set.
  emit(Level::Info, kApi, "first");
  set_env("NO_COLOR", "1");
  emit(Level::Info, kApi, "second");
  // A new thread decides afresh, with NO_COLOR set and standard error no longer the terminal, so
  // its line has no colour.
  std::thread([] { emit(Level::Info, kApi, "other thread"); }).join();
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[0].find('\x1b'), std::string::npos);
  EXPECT_NE(lines_[1].find('\x1b'), std::string::npos);
  EXPECT_EQ(lines_[2].find('\x1b'), std::string::npos);
}

TEST_F(LogTest, LinesOfManyThreadsNeverMix) {
  init_with("info");
  set_sink_for_testing({});
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Thread t writes 50 + 10t copies of its own letter, so any mixed letters or lengths in a
      // line would show interleaving.
      for (int i = 0; i < 200; ++i) emit(Level::Info, kApi, std::string(50 + t * 10, 'a' + t));
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string head = "[TS INFO  velkan::core::index::navgraph::api] ";
  std::size_t count = 0;
  for (std::size_t start = 0; start < out.size(); ++count) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = without_timestamp(out.substr(start, end - start));
    ASSERT_TRUE(line.starts_with(head)) << line;
    const std::string message = line.substr(head.size());
    EXPECT_GE(message.size(), 50u);
    EXPECT_EQ(message, std::string(message.size(), message[0])) << line;
    start = end + 1;
  }
  // 8 threads times 200 lines each.
  EXPECT_EQ(count, 1600u);
}

struct Counted {
  // Points to a counter that goes up each time fmt formats the value.
  int* formatted;
};

}  // namespace
}  // namespace velkan::log

template <>
struct fmt::formatter<velkan::log::Counted> : fmt::formatter<int> {
  auto format(velkan::log::Counted c, fmt::format_context& ctx) const {
    // The pre-increment makes the first formatting print 1.
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace velkan::log {
namespace {

TEST_F(LogTest, MacroBuildsNoTextAboveTheMaximumLevel) {
  int formatted = 0;
  // Logged before installation, so it must be dropped without formatting its argument.
  VELKAN_TRACE(kApi, "{}", Counted{&formatted});
  init_with("info");
  // Debug is above the info maximum, so its argument is not formatted either.
  VELKAN_DEBUG(kApi, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  VELKAN_INFO(kApi, "n={}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("] n=1\n"));
}

}  // namespace
}  // namespace velkan::log
