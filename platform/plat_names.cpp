/*
** Name tests and data models that every platform implementation shares.
** They take plain strings and touch no system service, so they are tested on
** any host.
*/
#include "platform/plat.h"

#include <ctype.h>
#include <string.h>

const plat_data_model plat_data_model_lp64_posix = {8, 1, 0};
const plat_data_model plat_data_model_llp64_windows = {4, 0, 1};

static int lower(int ch) { return tolower((unsigned char)ch); }

int plat_stricmp(const char *a, const char *b) {
  for (;; a++, b++) {
    int d = lower(*a) - lower(*b);
    if (d != 0 || *a == 0) return d;
  }
}

int plat_strnicmp(const char *a, const char *b, size_t n) {
  for (; n > 0; a++, b++, n--) {
    int d = lower(*a) - lower(*b);
    if (d != 0 || *a == 0) return d;
  }
  return 0;
}

static int is_digit(char ch) { return ch >= '0' && ch <= '9'; }

int plat_windows_python_dll_name(const char *name, int *is_libpython) {
  size_t len = strlen(name);
  *is_libpython = 0;
  if (len <= 4 || plat_stricmp(name + len - 4, ".dll") != 0) return 0;

  /* python27.dll, python39_d.dll: exactly two version digits. */
  if (plat_strnicmp(name, "python", 6) == 0) {
    if (len < 12 || !is_digit(name[6]) || !is_digit(name[7])) return 0;
    return plat_stricmp(name + 8, ".dll") == 0 ||
           plat_stricmp(name + 8, "_d.dll") == 0;
  }

  /* libpython2.7.dll: the characters after the minor digit are not looked at. */
  if (len >= 16 && plat_strnicmp(name, "libpython", 9) == 0 &&
      is_digit(name[9]) && name[10] == '.' && is_digit(name[11])) {
    *is_libpython = 1;
    return 1;
  }
  return 0;
}

int plat_posix_python_lib_name(const char *base_name) {
  return strncmp(base_name, "libpython", 9) == 0;
}
