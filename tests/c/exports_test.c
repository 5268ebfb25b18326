/* Checks the shared library's dynamic symbol table against exported_symbols.txt (one name a
 * line): every listed name resolves through dlsym, and no other symbol is defined. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_NAMES 256
#define NAME_LEN 128

/* Reads one name per line, stops after max names and silently ignores any further lines; blank
   lines and lines starting with '#' are skipped. */
static int read_names(FILE* in, char names[][NAME_LEN], int max) {
  int n = 0;
  char line[512];
  while (n < max && fgets(line, sizeof line, in) != NULL) {
    /* Cutting at the first CR or LF also handles files with CRLF line ends. */
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;
    /* %.127s truncates longer names so that each fits NAME_LEN with its terminator. */
    snprintf(names[n++], NAME_LEN, "%.127s", line);
  }
  return n;
}

static int contains(char names[][NAME_LEN], int n, const char* name) {
  for (int i = 0; i < n; ++i) {
    if (strcmp(names[i], name) == 0) return 1;
  }
  return 0;
}

/* Static arrays of 256 names each, zero-filled and kept off main's stack. */
static char expected[MAX_NAMES][NAME_LEN];
static char defined[MAX_NAMES][NAME_LEN];

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s library expected-names-file\n", argv[0]);
    return 2;
  }
  FILE* list = fopen(argv[2], "r");
  if (list == NULL) {
    perror(argv[2]);
    return 2;
  }
  const int n_expected = read_names(list, expected, MAX_NAMES);
  fclose(list);

  /* RTLD_NOW resolves every reference at load, so a library with an unresolved symbol fails here. */
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  int failures = 0;
  for (int i = 0; i < n_expected; ++i) {
    if (dlsym(lib, expected[i]) == NULL) {
      fprintf(stderr, "missing export: %s\n", expected[i]);
      ++failures;
    }
  }
#if defined(__linux__)
  /* One function under two names. */
  if (dlsym(lib, "drop_hnsw_f32") != dlsym(lib, "drop_hnsw_u16")) {
    fprintf(stderr, "drop_hnsw_f32 and drop_hnsw_u16 are different functions\n");
    ++failures;
  }
#endif

  char command[4096];
  /* --defined-only leaves out imported symbols, and the POSIX format puts each symbol's name first
     on its line, which sscanf takes below. */
  snprintf(command, sizeof command, "nm -D --defined-only --format=posix '%s'", argv[1]);
  FILE* nm = popen(command, "r");
  if (nm == NULL) {
    perror("popen nm");
    return 1;
  }
  int n_defined = 0;
  char line[512];
  while (fgets(line, sizeof line, nm) != NULL && n_defined < MAX_NAMES) {
    char name[NAME_LEN];
    if (sscanf(line, "%127s", name) == 1) snprintf(defined[n_defined++], NAME_LEN, "%s", name);
  }
  /* An empty listing counts as a failure of nm, since the library must define at least the
     expected names. */
  if (pclose(nm) != 0 || n_defined == 0) {
    fprintf(stderr, "nm failed on %s\n", argv[1]);
    return 1;
  }
  /* Checked in both directions: nothing defined that is not listed, and nothing listed that is not
     in the dynamic table. */
  for (int i = 0; i < n_defined; ++i) {
    if (!contains(expected, n_expected, defined[i])) {
      fprintf(stderr, "unexpected export: %s\n", defined[i]);
      ++failures;
    }
  }
  for (int i = 0; i < n_expected; ++i) {
    if (!contains(defined, n_defined, expected[i])) {
      fprintf(stderr, "not in the dynamic symbol table: %s\n", expected[i]);
      ++failures;
    }
  }
  dlclose(lib);
  if (failures == 0) printf("%d exported names, nothing else\n", n_expected);
  return failures == 0 ? 0 : 1;
}
