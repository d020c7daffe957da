/*
** The parts of path canonicalisation and of code object file naming that
** take plain strings and touch no interpreter: name tests, POSIX path
** normalisation, the missing-file cache and the choice between a module's
** file and its code object's file.  They are linked into the module and
** unit-tested on their own.
*/
#include "breakpoints/conames.h"
#include "breakpoints/pathops.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char frozen_importlib_prefix[] = "<frozen importlib";
static const char shell_url_prefix[] = "x-zibbide-python-shell://";
static const char ipython_input_prefix[] = "<ipython-input-";

// The length of the prefix without its terminating null, which sizeof counts.
#define IPYTHON_PREFIX_LEN (sizeof ipython_input_prefix - 1)

static int begins_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

static char *copy_text(const char *text, size_t len) {
  char *copy = (char *)malloc(len + 1);
  if (!copy) return 0;
  memcpy(copy, text, len);
  copy[len] = 0;
  return copy;
}

/* ---- Path canonicalisation ----------------------------------------------- */

void strip_compiled_suffix(char *name) {
  // A name shorter than four bytes cannot end in ".pyc" or ".pyo"; dropping the last byte turns
  // "A.PYO" into "A.PY", keeping the case that was given.
  size_t len = strlen(name);
  if (len < 4) return;
  if (plat_stricmp(name + len - 4, ".pyc") == 0 || plat_stricmp(name + len - 4, ".pyo") == 0)
    name[len - 1] = 0;
}

// A "/" goes between the parts only when cwd is non-empty and does not already end in one: ("/w",
// "a") gives "/w/a", ("/", "a") gives "/a", and a null or empty cwd gives the name alone. The
// limit counts the text without its terminator.
char *posix_join(const char *cwd, const char *name) {
  if (!name) return 0;
  size_t lc = cwd ? strlen(cwd) : 0;
  size_t ln = strlen(name);
  size_t sep = (lc > 0 && cwd[lc - 1] != '/') ? 1 : 0;
  size_t total = lc + sep + ln;
  if (total > PATH_MAX_CHARS) return 0;
  char *joined = (char *)malloc(total + 1);
  if (!joined) return 0;
  if (lc) memcpy(joined, cwd, lc);
  if (sep) joined[lc] = '/';
  memcpy(joined + lc + sep, name, ln + 1);
  return joined;
}

/* Walks the "/"-separated parts of an absolute or relative text, keeping the
   result in out.  The root of an absolute name is never taken away by "..":
   "/.." is "/" on every POSIX system. */
static char *normalise_parts(const char *joined) {
  // Each "/" starts another part, so slashes plus one is the most parts that can be kept; out
  // needs at most len + 1 bytes, since a kept part never gets more than the "/" it already had.
  size_t len = strlen(joined);
  size_t part_count = 1;
  for (const char *p = joined; *p; p++)
    if (*p == '/') part_count++;

  char *out = (char *)malloc(len + 2);
  size_t *starts = (size_t *)malloc(part_count * sizeof(size_t));
  if (!out || !starts) {
    free(out);
    free(starts);
    return 0;
  }

  int rooted = joined[0] == '/';
  size_t kept = 0, olen = 0;
  const char *p = rooted ? joined + 1 : joined;
  for (;;) {
    const char *end = strchr(p, '/');
    size_t plen = end ? (size_t)(end - p) : strlen(p);
    // starts[k] is where kept part k begins in out, so ".." can cut back to it. For "/w/./x/../a":
    // "w" gives "/w", "." is skipped, "x" gives "/w/x" with its start at 2, ".." cuts back to
    // "/w", and "a" gives "/w/a". A ".." with nothing kept is dropped, for a relative text as well
    // as at the root.
    if (plen == 0 || (plen == 1 && p[0] == '.')) {
      /* "//" and "." add nothing */
    } else if (plen == 2 && p[0] == '.' && p[1] == '.') {
      if (kept > 0) olen = starts[--kept];
    } else {
      starts[kept++] = olen;
      if (olen > 0 || rooted) out[olen++] = '/';
      memcpy(out + olen, p, plen);
      olen += plen;
    }
    if (!end) break;
    p = end + 1;
  }
  // "/.." keeps nothing, so the root alone is written back.
  if (rooted && olen == 0) out[olen++] = '/';
  out[olen] = 0;
  free(starts);
  return out;
}

char *posix_join_normalise(const char *cwd, const char *name) {
  if (!name) return 0;
  // An absolute name is copied unchanged, not normalised; only a joined relative name goes through
  // normalise_parts.
  if (name[0] == '/') {
    size_t len = strlen(name);
    return len > PATH_MAX_CHARS ? 0 : copy_text(name, len);
  }
  char *joined = posix_join(cwd, name);
  if (!joined) return 0;
  char *result = normalise_parts(joined);
  free(joined);
  return result;
}

// The order matters: ("/w/a.py", "/w/a.pyc") gives 1, but ("/w/a.pyc", "/w/a.py") gives 0, and an
// empty name1 never matches.
int is_compiled_twin(const char *name1, const char *name2) {
  if (!name1 || !name2) return 0;
  size_t l1 = strlen(name1);
  if (l1 == 0 || strlen(name2) != l1 + 1) return 0;
  if (name2[l1] != 'c' && name2[l1] != 'o') return 0;
  return memcmp(name1, name2, l1) == 0;
}

/* Used only when a record was made without a clock. */
static int64_t c_library_clock(void) { return (int64_t)time(0); }

static int64_t now_seconds(file_ops_data *ops) {
  return ops->clock ? ops->clock() : c_library_clock();
}

// Takes ownership of text on every path: it is stored, or freed when memory runs out or an entry
// with a value already exists, and then that earlier value is what the caller gets. A found entry
// whose value is still null takes the new text.
const char *cache_owned_text(hash_table *table, const char *key, char *text) {
  if (!text) return 0;
  int is_new = 0;
  hash_entry *entry = hash_create(table, key, &is_new);
  if (!entry) {
    free(text);
    return 0;
  }
  if (!is_new && hash_get_value(entry)) {
    free(text);
    return (const char *)hash_get_value(entry);
  }
  hash_set_value(entry, text);
  return text;
}

int is_missing(file_ops_data *ops, const char *name) {
  hash_entry *entry = hash_find(&ops->missing_cache, name);
  if (!entry) return 0;
  int64_t *when = (int64_t *)hash_get_value(entry);
  // An entry without a value counts as stale. Marked at 100 with the default window of 3, the name
  // is missing at 102 (age 2) and stale at 103; a clock that moved back by less than the window
  // still counts as fresh.
  int64_t age = when ? now_seconds(ops) - *when : MISSING_CACHE_SECONDS;
  if (age < MISSING_CACHE_SECONDS && age > -MISSING_CACHE_SECONDS) return 1;
  /* Stale: the file is looked for afresh. */
  hash_delete_entry(entry);
  free(when);
  return 0;
}

void mark_missing(file_ops_data *ops, const char *name) {
  int is_new = 0;
  // Marking a name again reuses its timestamp block and moves the time forward.
  hash_entry *entry = hash_create(&ops->missing_cache, name, &is_new);
  if (!entry) return;
  int64_t *when = (int64_t *)hash_get_value(entry);
  if (!when) {
    when = (int64_t *)malloc(sizeof *when);
    if (!when) {
      hash_delete_entry(entry);
      return;
    }
    hash_set_value(entry, when);
  }
  *when = now_seconds(ops);
}

file_ops_data *create_file_ops_data_detached(int64_t (*clock)(void),
                                             const native_path_calls *native) {
  file_ops_data *ops = (file_ops_data *)calloc(1, sizeof *ops);
  if (!ops) return 0;
  hash_table_init(&ops->fullpath_cache, HASH_STRING_KEYS);
  hash_table_init(&ops->missing_cache, HASH_STRING_KEYS);
  hash_table_init(&ops->compare_name_cache, HASH_STRING_KEYS);
  hash_table_init(&ops->stat_cache, HASH_STRING_KEYS);
  ops->os_module = 0;
  ops->clock = clock;
  // With native calls given, the record takes the Windows rules at once; without them, rules stay
  // null, and _win32_fullpath and is_same_file answer null or 0 until create_file_ops_data chooses
  // rules.
  ops->native = native ? native : &plat_native_path_calls;
  ops->rules = native ? &native_path_rules : 0;
  ops->log = 0;
  return ops;
}

void free_file_ops_data_detached(file_ops_data *ops) {
  if (!ops) return;
  hash_table *tables[] = {&ops->fullpath_cache, &ops->missing_cache, &ops->compare_name_cache,
                          &ops->stat_cache};
  for (hash_table *t : tables) {
    hash_cursor cursor;
    // Every value in these caches is a heap block the cache owns, so each is freed before
    // hash_table_delete frees the entries. The os module is not released here.
    for (hash_entry *e = hash_first(t, &cursor); e; e = hash_next(&cursor)) free(hash_get_value(e));
    hash_table_delete(t);
  }
  free(ops);
}

/* The interpreter's rules decide; they are chosen when the record is made. */
const char *_win32_fullpath(file_ops_data *ops, const char *name) {
  // The call is logged before the checks, so calls that are refused also reach the log.
  if (ops && ops->log) ops->log("_win32_fullpath(path = %s)\n", name ? name : "(NULL)");
  if (!ops || !name || !ops->rules) return 0;
  return ops->rules->fullpath(ops, name);
}

int is_same_file(file_ops_data *ops, const char *name1, const char *name2) {
  if (!ops || !name1 || !name2 || !ops->rules) return 0;
  return ops->rules->same_file(ops, name1, name2);
}

/* ---- Code object file names ---------------------------------------------- */

int is_frozen_importlib_name(const char *name) {
  return name && begins_with(name, frozen_importlib_prefix);
}

int is_shell_url(const char *name) { return name && begins_with(name, shell_url_prefix); }

// Any text from "<" to ">", so "<>" counts as well.
int is_pseudo_name(const char *name) {
  if (!name || name[0] != '<') return 0;
  size_t len = strlen(name);
  return len >= 2 && name[len - 1] == '>';
}

int is_ipython_input_name(const char *name) {
  return is_pseudo_name(name) && begins_with(name, ipython_input_prefix);
}

static int is_compiled_letter(char ch) {
  return ch == 'c' || ch == 'o' || ch == 'C' || ch == 'O';
}

// The first m bytes must agree, m being the shorter length; the longer name may have only one more
// byte, and it must be a compiled letter. "a.py" against "a.pyc" gives 1, and with fold_case set
// "A.PY" against "a.pyO" gives 1; a name under three bytes gives 0.
int same_source_name(const char *a, const char *b, int fold_case) {
  if (!a || !b) return 0;
  size_t la = strlen(a), lb = strlen(b);
  size_t m = la < lb ? la : lb;
  if (m < 3 || la - m > 1 || lb - m > 1) return 0;
  int differ = fold_case ? plat_strnicmp(a, b, m) != 0 : memcmp(a, b, m) != 0;
  if (differ) return 0;
  if (la == lb) return 1;
  return is_compiled_letter(la > lb ? a[m] : b[m]);
}

const char *base_name(const char *path) {
  if (!path) return 0;
  const char *base = path;
  for (const char *p = path; *p; p++) {
    // A separator at the very end does not start a component: "/w/a/" gives "a/", and "/" gives
    // "/".
    if ((*p == '/' || *p == '\\') && p[1]) base = p + 1;
  }
  return base;
}

char *shorten_ipython_name(const char *name) {
  if (!name) return 0;
  size_t len = strlen(name);
  char *copy = copy_text(name, len);
  if (!copy || len < IPYTHON_PREFIX_LEN) return copy;
  size_t i = IPYTHON_PREFIX_LEN;
  while (copy[i] >= '0' && copy[i] <= '9') i++;
  if (copy[i]) {
    copy[i] = '>';
    copy[i + 1] = 0;
  }
  return copy;
}

int prefer_module_file_probed(const char *module_file, const char *code_file,
                              const path_probe *probe) {
  // 1 means that the module's file is taken for the code object and 0 that the code object's own
  // name is kept. The tests run in this order, and the first that decides wins.
  if (!module_file) return 0;
  if (!code_file) return 1;
  if (is_frozen_importlib_name(code_file)) return 1;
  if (is_shell_url(code_file)) return 0;
  if (is_pseudo_name(code_file) && !is_ipython_input_name(code_file)) return 0;
  if (same_source_name(module_file, code_file, probe->fold_case)) return 0;
  /* The code object's source is gone: the module's own location is all
     that is left. */
  if (!probe->readable(code_file)) return 1;

  size_t len = strlen(module_file);
  // Only a module file whose last byte is a compiled letter and whose base name matches the code
  // file's (ignoring that letter) gets to the file-system comparison.
  if (len == 0 || len >= PATH_MAX_CHARS || !is_compiled_letter(module_file[len - 1])) return 0;
  if (!same_source_name(base_name(module_file), base_name(code_file), probe->fold_case))
    return 0;

  /* A compiled module that moved: its source next to it counts as the code
     object's source only when it looks like the very same file. */
  char source[PATH_MAX_CHARS + 1];
  // len is below PATH_MAX_CHARS here, so the text and its terminator fit in source.
  memcpy(source, module_file, len + 1);
  strip_compiled_suffix(source);
  plat_file_status source_status, code_status;
  if (probe->status_of(source, &source_status) != 0) return 0;
  if (probe->status_of(code_file, &code_status) != 0) return 0;
  // An equal modification time and size are taken to mean the same file.
  return source_status.mtime == code_status.mtime && source_status.size == code_status.size;
}
