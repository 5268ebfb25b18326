/*
 * Filters and writes log records to standard error or to a test sink. The configuration comes from
 * OSTRA_LOG and OSTRA_LOG_STYLE. OSTRA_LOG holds comma-separated target=level directives,
 * optionally followed by a slash and a message filter; OSTRA_LOG_STYLE sets the colour choice.
 * Both are parsed into a Config, which is installed once through an atomic pointer that readers
 * load without locks. enabled and emit decide by the directive with the longest matching target
 * prefix; emit then applies the filter, formats a timestamped line and writes it under a mutex.
 * Until a configuration is installed no record passes.
 */
#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/message_filter.h"
#include "platform/stable_sort.h"
#include "platform/utf8.h"

namespace velkan::log {

// Holds the highest level of any directive in the installed configuration. It stays Off while no
// configuration is installed, and reset_for_testing sets it back to Off.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {

enum class ColorChoice { Auto, Always, Never };

struct Directive {
  std::optional<std::string> name;  // no name: applies to every target not otherwise named
  Level level;
};

struct Config {
  // passes_directives scans this list backwards, so the longest matching name is found first. An
  // unnamed directive counts as length 0, so it is checked last as the fallback.
  std::vector<Directive> directives;  // shortest name first
  std::optional<MessageFilter> filter;
  ColorChoice color = ColorChoice::Auto;
  bool stderr_was_terminal = false;
};

// The installed configuration; never freed, as other threads may be deciding against it.
std::atomic<const Config*> g_config{nullptr};

// Configurations forgotten by reset_for_testing stay alive for threads still reading them.
std::mutex g_retired_mutex;
std::vector<std::unique_ptr<const Config>> g_retired;

// Bumped by reset_for_testing so threads read TERM and NO_COLOR again.
std::atomic<unsigned> g_generation{0};

std::mutex g_write_mutex;
std::function<void(std::string_view)> g_sink;  // guarded by g_write_mutex

// --- parsing OSTRA_LOG -------------------------------------------------------------------

// A variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string> read_utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// Length in bytes of the Unicode white space character at the start of s, or 0.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  // Matches the ASCII blank and the control characters tab through carriage return.
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kMultiByte) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t white_space_before(std::string_view s) {
  // Tries suffixes of one to three bytes, because the multi-byte white space characters take two
  // or three bytes in UTF-8; for example, U+3000 is three bytes.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (white_space_at(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before(s)) s.remove_suffix(n);
  return s;
}

// Always yields at least one piece: an empty text gives one empty piece, and "a,,b" gives a, an
// empty piece, and b.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = s.find(sep);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kNames) {
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
          // Only the word is folded to lower case, so WARN and Warn both match warn.
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

void warn_to_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void add_directive(std::vector<Directive>& list, Directive d) {
  for (Directive& existing : list) {
    // A repeated name overwrites the earlier level in place: "a=info,a=debug" leaves one directive
    // for a, at debug.
    if (existing.name == d.name) {
      existing.level = d.level;
      return;
    }
  }
  list.push_back(std::move(d));
}

void parse_directives(std::string_view piece, std::vector<Directive>& out) {
  for (std::string_view raw : split(piece, ',')) {
    const std::string_view part = trim(raw);
    if (part.empty()) continue;
    const std::vector<std::string_view> eq = split(part, '=');
    // A lone word is a default level if it names one ("info"); otherwise it is a target name
    // enabled at Trace ("hnsw").
    if (eq.size() == 1) {
      if (auto level = parse_level(part)) {
        add_directive(out, {std::nullopt, *level});
      } else {
        add_directive(out, {std::string(part), Level::Trace});
      }
    } else if (eq.size() == 2) {
      const std::string_view level_text = trim(eq[1]);
      // "name=" with nothing after the equals sign enables that target at Trace.
      if (level_text.empty()) {
        add_directive(out, {std::string(eq[0]), Level::Trace});
      } else if (auto level = parse_level(level_text)) {
        add_directive(out, {std::string(eq[0]), *level});
      } else {
        warn_to_stderr("warning: invalid logging spec '" + std::string(level_text) +
                       "', ignoring it\n");
      }
    } else {
      warn_to_stderr("warning: invalid logging spec '" + std::string(part) + "', ignoring it\n");
    }
  }
}

void parse_log_value(std::string_view value, Config& config) {
  const std::vector<std::string_view> pieces = split(value, '/');
  // More than one slash rejects the whole value, so no directive and no filter is applied from it.
  if (pieces.size() > 2) {
    warn_to_stderr("warning: invalid logging spec '" + std::string(value) +
                   "', ignoring it (too many '/'s)\n");
    return;
  }
  parse_directives(pieces[0], config.directives);
  if (pieces.size() == 2) {
    auto filter = MessageFilter::compile(pieces[1]);
    if (filter) {
      config.filter.emplace(std::move(*filter));
    } else {
      // An invalid filter is reported, but the directives parsed before it are kept.
      warn_to_stderr("warning: invalid regex filter - " + filter.error() + "\n");
    }
  }
}

std::unique_ptr<Config> config_from(std::optional<std::string_view> log_value,
                                    std::optional<std::string_view> style) {
  auto config = std::make_unique<Config>();
  if (log_value) parse_log_value(*log_value, *config);
  if (style) {
    if (*style == "always") {
      config->color = ColorChoice::Always;
    } else if (*style == "never") {
      config->color = ColorChoice::Never;
    }
  }
  // With no usable directive, every target defaults to Error.
  if (config->directives.empty()) {
    config->directives.push_back({std::nullopt, Level::Error});
  } else {
    // A stable sort keeps names of equal length in their input order.
    velkan::sort_stable(config->directives.begin(), config->directives.end(),
                        [](const Directive& a, const Directive& b) {
                          return (a.name ? a.name->size() : 0) < (b.name ? b.name->size() : 0);
                        });
  }
  // Whether stderr is a terminal is read once, when the configuration is built.
  config->stderr_was_terminal = ::isatty(STDERR_FILENO) == 1;
  return config;
}

Level max_level_of(const Config& config) {
  int most = static_cast<int>(Level::Off);
  // Levels compare as integers, with more verbose levels larger, since passes_directives lets a
  // record through when its level is at most the directive's.
  for (const Directive& d : config.directives) most = std::max(most, static_cast<int>(d.level));
  return static_cast<Level>(most);
}

// --- writing records ---------------------------------------------------------------------

constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  // Off gets five blanks, matching the width of the other names.
  return "     ";
}

std::string_view level_style(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[0m\x1b[1m\x1b[31m";
    case Level::Warn:
      return "\x1b[0m\x1b[33m";
    case Level::Info:
      return "\x1b[0m\x1b[32m";
    case Level::Debug:
      return "\x1b[0m\x1b[34m";
    case Level::Trace:
      return "\x1b[0m\x1b[36m";
    case Level::Off:
      break;
  }
  return "";
}

// Whether the environment allows automatic colour, decided at the thread's first record.
bool thread_env_allows_color() {
  // The starting value ~0u differs from any generation the counter reaches early, so each thread
  // reads TERM and NO_COLOR on its first record and again after every reset_for_testing.
  thread_local unsigned seen_generation = ~0u;
  thread_local bool allows = false;
  const unsigned generation = g_generation.load(std::memory_order_relaxed);
  if (seen_generation != generation) {
    const char* term = std::getenv("TERM");
    allows =
        term != nullptr && std::strcmp(term, "dumb") != 0 && std::getenv("NO_COLOR") == nullptr;
    seen_generation = generation;
  }
  return allows;
}

bool color_on(const Config& config) {
  switch (config.color) {
    case ColorChoice::Always:
      return true;
    case ColorChoice::Never:
      return false;
    case ColorChoice::Auto:
      // Automatic colour needs both a terminal on stderr at configuration time and a permissive
      // environment.
      return config.stderr_was_terminal && thread_env_allows_color();
  }
  return false;
}

void append_bracket(std::string& line, char bracket, bool color) {
  if (color) line += "\x1b[0m\x1b[38;5;8m";
  line += bracket;
  if (color) line += kReset;
}

void append_timestamp(std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // snprintf returns the length it wanted to write, so the count is clamped to what fits in the
  // buffer.
  if (n > 0) line.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

void format_line(std::string& line, const Config& config, Level level, std::string_view target,
                 std::string_view message) {
  const bool color = color_on(config);
  append_bracket(line, '[', color);
  append_timestamp(line);
  line += ' ';
  if (color) line += level_style(level);
  line += level_name(level);
  if (color) line += kReset;
  line += ' ';
  line += target;
  append_bracket(line, ']', color);
  line += ' ';
  for (char c : message) {
    line += c;
    // Continuation lines of a multi-line message are indented by four spaces under the header.
    if (c == '\n') line += "    ";
  }
  line += '\n';
}

void write_line(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  // When a sink is installed it replaces stderr entirely, under the same mutex.
  if (g_sink) {
    g_sink(line);
    return;
  }
  // stderr is locked so the line cannot interleave with other writers of the stream.
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

// Example: with directives [unnamed=error, "velkan::core"=debug], a Debug record from
// "velkan::core::index::navgraph::hnsw" matches the named entry and passes. A Debug record from
// any other target falls to the unnamed entry and fails. Matching is by plain prefix.
bool passes_directives(const Config& config, Level level, std::string_view target) {
  for (auto it = config.directives.rbegin(); it != config.directives.rend(); ++it) {
    if (!it->name || target.starts_with(*it->name)) {
      return static_cast<int>(level) <= static_cast<int>(it->level);
    }
  }
  // Reached only when there is no unnamed directive and no name is a prefix of the target.
  return false;
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  const Config* config = g_config.load(std::memory_order_acquire);
  return config != nullptr && passes_directives(*config, level, target);
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  const Config* config = g_config.load(std::memory_order_acquire);
  // Off is never written, even though the comparison alone would let it pass.
  if (config == nullptr || level == Level::Off || !passes_directives(*config, level, target)) {
    return;
  }
  try {
    // The filter runs after the directives and sees only the message text, not the target.
    if (config->filter && !config->filter->matches(message)) {
      return;
    }
    // The per-thread buffer is reused, so its capacity carries over from record to record.
    thread_local std::string line;
    line.clear();
    format_line(line, *config, level, target, message);
    write_line(line);
  } catch (...) {
    // A record that cannot be formatted or written is lost; logging never fails its caller.
  }
}

void init_from_env() {
  const std::optional<std::string> log_value = read_utf8_env("OSTRA_LOG");
  const std::optional<std::string> style = read_utf8_env("OSTRA_LOG_STYLE");
  init_from_values(log_value, style);
}

void init_from_values(std::optional<std::string_view> log_value,
                      std::optional<std::string_view> style) {
  std::unique_ptr<Config> config = config_from(log_value, style);
  const Level max_level = max_level_of(*config);
  const Config* expected = nullptr;
  // Only the first installation succeeds. On any later call the new configuration is freed with
  // the unique_ptr and g_max_level is left unchanged.
  if (g_config.compare_exchange_strong(expected, config.get(), std::memory_order_acq_rel)) {
    config.release();
    g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
  }
}

void reset_for_testing() {
  g_max_level.store(static_cast<int>(Level::Off), std::memory_order_relaxed);
  // The old configuration is retired rather than deleted, because other threads may still hold the
  // pointer they loaded.
  const Config* old = g_config.exchange(nullptr, std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_relaxed);
  if (old != nullptr) {
    std::lock_guard lock(g_retired_mutex);
    g_retired.emplace_back(old);
  }
}

void set_sink_for_testing(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_write_mutex);
  g_sink = std::move(sink);
}

}  // namespace velkan::log
