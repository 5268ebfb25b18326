// Process-wide logger. Nothing is logged until init_from_env() installs a logger; every
// emitting site compares its level with the published maximum before building any text.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

namespace velkan::log {

// Ordered from the least to the most verbose; Off lets nothing pass.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The published maximum level (a Level as int); Off until a logger is installed.
extern std::atomic<int> g_max_level;

inline bool level_enabled(Level level) noexcept {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Whether records of this level and target pass the installed directives (the message
// filter plays no part). False while no logger is installed.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one record if it passes the directives and the message filter.
void emit(Level level, std::string_view target, std::string_view message) noexcept;

// The body of init_ostra_log: reads OSTRA_LOG and OSTRA_LOG_STYLE, prints the warnings
// for malformed directives, installs a logger if none is installed yet.
void init_from_env();

// The same with the values of OSTRA_LOG and OSTRA_LOG_STYLE given (nullopt: unset), which
// lets racing calls be given different configurations.
void init_from_values(std::optional<std::string_view> log_value,
                      std::optional<std::string_view> style);

// Test seams. reset_for_testing() forgets the installed logger (maximum level back to
// Off). set_sink_for_testing() sends every finished line (with its line break) to the
// given function instead of standard error; an empty function restores standard error.
void reset_for_testing();
void set_sink_for_testing(std::function<void(std::string_view)> sink);

}  // namespace velkan::log

// VELKAN_LOG(velkan::log::Level::Info, target, "format {}", args...)
#define VELKAN_LOG(level, target, ...)                                          \
  do {                                                                          \
    if (::velkan::log::level_enabled(level)) {                                  \
      ::velkan::log::emit((level), (target), ::fmt::format(__VA_ARGS__));       \
    }                                                                           \
  } while (0)

#define VELKAN_ERROR(target, ...) VELKAN_LOG(::velkan::log::Level::Error, target, __VA_ARGS__)
#define VELKAN_WARN(target, ...) VELKAN_LOG(::velkan::log::Level::Warn, target, __VA_ARGS__)
#define VELKAN_INFO(target, ...) VELKAN_LOG(::velkan::log::Level::Info, target, __VA_ARGS__)
#define VELKAN_DEBUG(target, ...) VELKAN_LOG(::velkan::log::Level::Debug, target, __VA_ARGS__)
#define VELKAN_TRACE(target, ...) VELKAN_LOG(::velkan::log::Level::Trace, target, __VA_ARGS__)
