/*
** Path canonicalisation the Windows way: for an interpreter whose file
** names have drive letters, "\" or "/" separators and no regard to case.
**
** Two names denote the same file when their comparison names are equal
** without regard to case.  A comparison name is the lower-cased short (8.3)
** name of the full name, which removes differences of case, slashes,
** relative segments and long versus short spellings; on a volume that keeps
** no short names it is built one component at a time from what the file
** system reports.  The full name handed to the rest of the tracer is the
** case-correct long name, built the same way.
**
** The system is reached through a native_path_calls table (the platform
** layer's own unless a test puts in a view of its own), so the rules here
** are tested on any host.  Nothing here runs interpreter code: the cached
** answers cannot change under a caller.  Every answer is cached in the
** file_ops_data record; names found missing are not looked up again for
** MISSING_CACHE_SECONDS.
*/
#include "breakpoints/pathops.h"

#include <stdlib.h>
#include <string.h>

/* The debug log, when the record has one (names and paths, category 0x02). */
#define NLOG(ops, ...)                     \
  do {                                     \
    if ((ops)->log) (ops)->log(__VA_ARGS__); \
  } while (0)

/* A name shown in the log: non-ASCII text is not shown as bytes. */
static const char *shown(const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; *p; p++)
    if (*p >= 128) return "(non-ascii string)";
  return text;
}

const native_path_calls plat_native_path_calls = {
  plat_full_path_name, plat_short_path_name, plat_path_component_name,
  plat_names_equal_folded};

/* Narrow text may take up to three bytes per character of a path. */
#define NATIVE_BUF_SIZE (3 * PATH_MAX_CHARS + 1)

static char *new_buffer(void) { return (char *)malloc(NATIVE_BUF_SIZE); }

/* Appends text to out (holding *len bytes); -1 when it would not fit. */
static int append(char *out, size_t *len, const char *text, size_t n) {
  if (*len + n + 1 > NATIVE_BUF_SIZE) return -1;
  memcpy(out + *len, text, n);
  *len += n;
  out[*len] = 0;
  return 0;
}

/*
** The name of path rebuilt one component at a time as the file system
** spells each: its long name, or with short_name set its 8.3 name where it
** has one.  A drive letter is kept as given; a network name (no drive, an
** empty first component) fails.  0 with the name in out (NATIVE_BUF_SIZE
** bytes), or -1.
*/
static int build_from_parts(const file_ops_data *ops, const char *path,
                            char *out, int short_name) {
  size_t n = strlen(path);
  if (n > PATH_MAX_CHARS) return -1;
  char *copy = (char *)malloc(n + 1);
  char *part = new_buffer();
  if (!copy || !part) {
    free(copy);
    free(part);
    return -1;
  }
  for (size_t i = 0; i <= n; i++) copy[i] = path[i] == '/' ? '\\' : path[i];
  while (n > 0 && copy[n - 1] == '\\') copy[--n] = 0;
  NLOG(ops, "CANONICAL %s\n", copy);

  size_t len = 0;
  out[0] = 0;
  int rc = 0;
  const char *rest = copy;
  if (n >= 2 && copy[1] == ':') {
    append(out, &len, copy, 2);
    NLOG(ops, "DRIVE LETTER %s, RESULT: %s\n", out, out);
    if (copy[2] != '\\') {
      rc = append(out, &len, "\\", 1);
      rest = 0;
    } else {
      rest = copy + 3;
    }
  }
  while (rc == 0 && rest) {
    const char *end = strchr(rest, '\\');
    size_t end_at = end ? (size_t)(end - copy) : n;
    /* An empty component: a network name, or "\\" inside the name. */
    if (end_at == (size_t)(rest - copy)) {
      rc = -1;
      break;
    }
    char saved = copy[end_at];
    copy[end_at] = 0;
    rc = ops->native->component_name(copy, short_name, part, NATIVE_BUF_SIZE);
    copy[end_at] = saved;
    if (rc == 0) rc = append(out, &len, "\\", 1);
    if (rc == 0) rc = append(out, &len, part, strlen(part));
    if (rc == 0) {
      NLOG(ops, short_name ? "Short part: %s\n" : "Long part: %s\n", shown(part));
      NLOG(ops, "Current result: %s\n", shown(out));
    }
    rest = end ? end + 1 : 0;
  }
  free(copy);
  free(part);
  return rc == 0 ? 0 : -1;
}

const char *native_fullpath(file_ops_data *ops, const char *name) {
  hash_entry *entry = hash_find(&ops->fullpath_cache, name);
  if (entry) {
    NLOG(ops, "Found hash for %s -> %s\n", name, (const char *)hash_get_value(entry));
    return (const char *)hash_get_value(entry);
  }
  char *full = new_buffer();
  char *built = new_buffer();
  const char *result = 0;
  if (full && built && ops->native->full_path_name(name, full, NATIVE_BUF_SIZE) == 0) {
    NLOG(ops, "full_path = %s\n", shown(full));
    /* The case-correct long name when every component is found; the full
       name as the system gave it otherwise (a network name, a file not yet
       written). */
    const char *best = build_from_parts(ops, full, built, 0) == 0 ? built : full;
    result = cache_owned_text(&ops->fullpath_cache, name, strdup(best));
  }
  free(full);
  free(built);
  return result;
}

/* The lower-cased short name of an existing full name into out; 1, or 0. */
static int canonical_short_name(const file_ops_data *ops, const char *path, char *out) {
  NLOG(ops, "CHECK1 %s\n", path);
  int rc = ops->native->short_path_name(path, out, NATIVE_BUF_SIZE);
  NLOG(ops, "CHECK2 %ld\n", rc == 0 ? (long)strlen(out) : 0L);
  if (rc == 0) {
    NLOG(ops, "CHECK3 %s\n", shown(out));
    return 1;
  }
  if (rc == PLAT_NO_SHORT_NAMES) return build_from_parts(ops, path, out, 1) == 0;
  return 0;
}

/* The cached comparison name of name, or null when it is missing or cannot
   be made (both remembered as missing for a while). */
static const char *get_compare_name(file_ops_data *ops, const char *name) {
  hash_entry *entry = hash_find(&ops->compare_name_cache, name);
  if (entry) return (const char *)hash_get_value(entry);
  if (is_missing(ops, name)) return 0;

  char *full = new_buffer();
  char *compare = new_buffer();
  const char *result = 0;
  if (full && compare && ops->native->full_path_name(name, full, NATIVE_BUF_SIZE) == 0) {
    if (is_missing(ops, full)) {
      mark_missing(ops, name);
    } else if (canonical_short_name(ops, full, compare)) {
      result = cache_owned_text(&ops->compare_name_cache, name, strdup(compare));
    } else {
      mark_missing(ops, name);
      mark_missing(ops, full);
    }
  }
  free(full);
  free(compare);
  return result;
}

/* A compiled file's comparison name ends like its source's. */
static size_t compare_length(const char *name) {
  size_t len = strlen(name);
  if (len > 4 && plat_stricmp(name + len - 4, ".pyc") == 0) len--;
  return len;
}

int native_same_file(file_ops_data *ops, const char *name1, const char *name2) {
  NLOG(ops, "**** SAMEFILE %s %s\n", name1, name2);
  if (ops->native->names_equal_folded(name1, name2)) {
    NLOG(ops, "%%%%%%%%%%%%%%%%%%%%%% RETURNING TRUE!!!!!!!!!!!!!!!!!!!!!\n");
    return 1;
  }
  const char *c1 = get_compare_name(ops, name1);
  const char *c2 = c1 ? get_compare_name(ops, name2) : 0;
  int same = 0;
  if (c1 && c2) {
    NLOG(ops, "Full names %s %s\n", c1, c2);
    size_t l1 = compare_length(c1), l2 = compare_length(c2);
    same = l1 == l2 && plat_strnicmp(c1, c2, l1) == 0;
  }
  NLOG(ops, "  returning %d\n", same);
  return same;
}

const path_rules native_path_rules = {native_fullpath, native_same_file};
