/*
 * velkan: approximate nearest-neighbour indexes (hierarchical navigable small-world graphs)
 * behind a plain C interface.
 *
 * Conventions
 * - Text arguments (distance names, file names) are a byte length and a pointer, not
 *   NUL-terminated. Bytes that are not valid UTF-8 are replaced before use.
 * - The functions check nothing: handles, pointers, lengths and counts must be valid.
 * - Records returned by the library live on the C heap and belong to the caller; the
 *   library never releases them. An empty array inside such a record has a non-null
 *   address (8) that must never be released.
 * - Logging is off until init_ostra_log() is called; it is configured from OSTRA_LOG and
 *   OSTRA_LOG_STYLE and writes to standard error.
 */
#ifndef VELKAN_VELKAN_H
#define VELKAN_VELKAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VELKAN_EXPORT
#else
#define VELKAN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the process-wide logger configured from the environment. Only the first call
 * installs one; every call reads OSTRA_LOG again and reports malformed directives. */
VELKAN_EXPORT void init_ostra_log(void);

#ifdef __cplusplus
}
#endif

#endif /* VELKAN_VELKAN_H */
