// The fixed lines that dump and reload print on standard output.
#pragma once

#include <cstdio>
#include <string_view>

namespace velkan {

// Writes the text and a line break, then flushes, so the line is seen at once.
inline void print_stdout_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace velkan
