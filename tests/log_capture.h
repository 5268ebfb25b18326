// Installs a logger for one test and collects its lines.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace velkan::testing {

class LogCapture {
 public:
  explicit LogCapture(const char* directives) {
    log::reset_for_testing();
    ::setenv("OSTRA_LOG", directives, 1);
    ::setenv("OSTRA_LOG_STYLE", "never", 1);
    log::init_from_env();
    log::set_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() {
    log::set_sink_for_testing({});
    log::reset_for_testing();
    ::unsetenv("OSTRA_LOG");
    ::unsetenv("OSTRA_LOG_STYLE");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The message of every line: what follows "] ", without the final line break.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(message_of(line));
    return out;
  }
  // Only the lines of one level ("TRACE", "DEBUG", ...).
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> out;
    std::string key(" ");
    key.append(level);
    for (const auto& line : lines_) {
      if (line.find(key) == 21) out.push_back(message_of(line));
    }
    return out;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  static std::string message_of(const std::string& line) {
    auto pos = line.find("] ");
    std::string msg = pos == std::string::npos ? line : line.substr(pos + 2);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    // Undo the four-blank indentation of continuation lines.
    for (auto at = msg.find("\n    "); at != std::string::npos; at = msg.find("\n    ", at + 1)) {
      msg.erase(at + 1, 4);
    }
    return msg;
  }
  std::vector<std::string> lines_;
};

}  // namespace velkan::testing
