/*
 * Sets up logging from the environment for C callers. Any exception from that setup is written to
 * standard error and the process aborts, so nothing propagates into the caller.
 */
#include <velkan/velkan.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/log.h"

extern "C" VELKAN_EXPORT void init_ostra_log(void) {
  // Nothing may unwind into the C caller.
  try {
    velkan::log::init_from_env();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  } catch (...) {
    std::fputs("unknown failure in init_ostra_log\n", stderr);
    std::abort();
  }
}
