// Checks that need a process in which the worker pool does not exist yet. Each runs in a
// newly started copy of the test program (gtest's threadsafe death-test style executes the
// program again), whatever this process did before, and watches the process's thread count.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace velkan::testing {

// The number of threads of this process, as the kernel counts them.
inline int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Runs check in a fresh process; the check passes when it returns an empty text, and a
// non-empty one is shown as the failure. Call it first in a test: the new process runs the
// test from its start up to this call.
template <class Check>
void expect_in_fresh_process(Check check) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = check();
        std::fputs(failure.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// How many threads start runs: empty when that is expected, else what went wrong. The
// process must hold no thread but this one beforehand, so a pool made earlier is a failure.
template <class Start>
std::string threads_started_by(Start start, int expected) {
  const int before = process_threads();
  if (before != 1) return "the process already had " + std::to_string(before) + " threads";
  // A sanitizer's runtime may start a thread of its own with the process's first thread:
  // a throwaway thread lets it do so before counting. The kernel still counts a joined
  // thread for a moment after join returns, so wait until its task is gone.
  long throwaway = 0;
  std::thread([&throwaway] { throwaway = ::syscall(SYS_gettid); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(throwaway);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const int baseline = process_threads();
  start();
  const int started = process_threads() - baseline;
  if (started == expected) return "";
  return "expected " + std::to_string(expected) + " new threads, saw " + std::to_string(started);
}

// Sets the pool's two size variables (null: unset) for the pool that this process will make.
inline void set_pool_size_variables(const char* num_threads, const char* num_cpus) {
  if (num_threads != nullptr) {
    ::setenv("VELKAN_NUM_THREADS", num_threads, 1);
  } else {
    ::unsetenv("VELKAN_NUM_THREADS");
  }
  if (num_cpus != nullptr) {
    ::setenv("VELKAN_NUM_CPUS", num_cpus, 1);
  } else {
    ::unsetenv("VELKAN_NUM_CPUS");
  }
}

inline int logical_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace velkan::testing
