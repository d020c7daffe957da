/*
** Path canonicalisation, the parts that ask the interpreter (os.getcwd,
** os.stat) or the platform layer.  The pure parts are in pathops_pure.cpp.
**
** Every answer is cached in the file_ops_data record; calls into the
** interpreter may let other threads run, so a cache entry that appeared
** meanwhile wins over the one just computed, and a name asked about is the
** caller's own copy, not a buffer another thread may reuse meanwhile.
** Cached names and file ids are never freed while the record lives, so
** the pointers handed out stay valid across such calls.
*/
#include "breakpoints/pathops.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "diag/dprintf.h"

static const char *__posix_absname(file_ops_data *ops, const char *name);
static int posix_same_file(file_ops_data *ops, const char *name1, const char *name2);
static const path_rules posix_path_rules = {__posix_absname, posix_same_file};

/* The debug log's paths category, for the Windows rules. */
static void log_paths(const char *format, ...) {
  if (!log_stream) return;
  va_list ap;
  va_start(ap, format);
  dprintf_vwrite(0x02, format, ap);
  va_end(ap);
}

file_ops_data *create_file_ops_data(void) {
  DPRINTF(0x02, "In create_file_ops_data()\n");
  file_ops_data *ops = create_file_ops_data_detached(plat_time_seconds, 0);
  if (!ops) return 0;
  ops->rules = xpy_path_style == PLAT_PATHS_WINDOWS ? &native_path_rules : &posix_path_rules;
  ops->log = log_paths;
  ops->os_module = get_loaded_module("os");
  if (!ops->os_module) {
    DPRINTF(0x40, "Failure to find os module\n");
    DPRINTF_EXCEPTION();
    xpy.PyErr_Clear();
  }
  return ops;
}

/* Only for the debug log: the parts the joined text is normalised from. */
static void log_parts(const char *cwd, const char *name) {
  char *joined = posix_join(cwd, name);
  if (!joined) return;
  int index = 0;
  char *part = joined;
  for (;;) {
    char *end = strchr(part, '/');
    if (end) *end = 0;
    DPRINTF(0x02, "parts[%i] = %s\n", index, part);
    index++;
    if (!end) break;
    part = end + 1;
  }
  free(joined);
}

static const char *relative_absname(file_ops_data *ops, const char *name);

static const char *__posix_absname(file_ops_data *ops, const char *name) {
  hash_entry *entry = hash_find(&ops->fullpath_cache, name);
  if (entry) return (const char *)hash_get_value(entry);

  char *full;
  if (name[0] == '/') {
    full = posix_join_normalise(0, name);
  } else {
    /* os.getcwd is Python code: another thread may meanwhile reuse the
       buffer the caller's name lives in.  Work on a copy. */
    char *own = strdup(name);
    if (!own) return 0;
    const char *result = relative_absname(ops, own);
    free(own);
    return result;
  }
  if (!full) return 0;
  const char *result = cache_owned_text(&ops->fullpath_cache, name, full);
  if (result) DPRINTF(0x02, "resolved %s to %s\n", name, result);
  return result;
}

/* The full name of a relative name (the caller's copy), through os.getcwd;
   cached like any other. */
static const char *relative_absname(file_ops_data *ops, const char *name) {
  PyObject *cwd_obj = ops->os_module ? xpy.PyObject_CallMethod(ops->os_module, "getcwd", "") : 0;
  const char *cwd = cwd_obj ? string_as_utf8(cwd_obj) : 0;
  if (!cwd) {
    DPRINTF(0x40, "Call to os.getcwd() failed\n");
    DPRINTF_EXCEPTION();
    xpy.PyErr_Clear();
    DPRINTF(0x02, "getcwd() returned NULL; errno = %i\n", errno);
    XPy_XDECREF(cwd_obj);
    return 0;
  }
  DPRINTF(0x02, "In __posix_absname: resolving %s in %s\n", name, cwd);
  if (log_stream && (dprintf_mask & 0x02)) log_parts(cwd, name);
  char *full = posix_join_normalise(cwd, name);
  XPy_DECREF(cwd_obj);
  if (!full) return 0;
  const char *result = cache_owned_text(&ops->fullpath_cache, name, full);
  if (result) DPRINTF(0x02, "resolved %s to %s\n", name, result);
  return result;
}


/* An interpreter integer as 64 unsigned bits; -1 with nothing pending when
   it is no integer or does not fit. */
static int read_u64(PyObject *obj, uint64_t *out) {
  Py_ssize_t v = XPy_AsSsize_t(obj);
  if (v != -1 || !xpy.PyErr_Occurred()) {
    *out = (uint64_t)v;
    return 0;
  }
  xpy.PyErr_Clear();
  if (!xpy.PyLong_AsLongLong) return -1;
  long long w = xpy.PyLong_AsLongLong(obj);
  if (w == -1 && xpy.PyErr_Occurred()) return -1;
  *out = (uint64_t)w;
  return 0;
}

static int read_stat_field(PyObject *st, const char *field, uint64_t *out) {
  PyObject *value = xpy.PyObject_GetAttrString(st, field);
  if (!value) return -1;
  int rc = read_u64(value, out);
  XPy_DECREF(value);
  return rc;
}

const file_ids *get_stat_ids(file_ops_data *ops, const char *name) {
  hash_entry *entry = hash_find(&ops->stat_cache, name);
  if (entry) return (const file_ids *)hash_get_value(entry);
  if (is_missing(ops, name)) return 0;
  if (!ops->os_module) return 0;

  file_ids ids;
  int ok = 0;
  PyObject *st = xpy.PyObject_CallMethod(ops->os_module, "stat", "s", name);
  if (st) {
    ok = read_stat_field(st, "st_dev", &ids.device) == 0 &&
         read_stat_field(st, "st_ino", &ids.inode) == 0;
    XPy_DECREF(st);
  }
  if (!ok) {
    PyObject *pending = xpy.PyErr_Occurred();
    if (!(pending && xpy.PyExc_OSError &&
          xpy.PyErr_GivenExceptionMatches(pending, xpy.PyExc_OSError))) {
      DPRINTF(0x40, "Call to os.stat failed\n");
      DPRINTF_EXCEPTION();
    }
    xpy.PyErr_Clear();
    mark_missing(ops, name);
    return 0;
  }

  int is_new = 0;
  entry = hash_create(&ops->stat_cache, name, &is_new);
  if (!entry) return 0;
  if (!is_new && hash_get_value(entry)) return (const file_ids *)hash_get_value(entry);
  file_ids *copy = (file_ids *)malloc(sizeof *copy);
  if (!copy) {
    hash_delete_entry(entry);
    return 0;
  }
  *copy = ids;
  hash_set_value(entry, copy);
  return copy;
}

/* name + "c" on the heap, or null. */
static char *with_c(const char *name) {
  size_t len = strlen(name);
  char *copy = (char *)malloc(len + 2);
  if (!copy) return 0;
  memcpy(copy, name, len);
  copy[len] = 'c';
  copy[len + 1] = 0;
  return copy;
}

static int posix_same_file(file_ops_data *ops, const char *name1, const char *name2) {
  /* A prefix alone would make "/w/a" the same file as "/w/a.py"; only a
     compiled twin is certain without asking the file system. */
  if ((name1[0] && strcmp(name1, name2) == 0) || is_compiled_twin(name1, name2)) return 1;

  const file_ids *ids1 = 0, *ids2 = 0;
  char *c1 = with_c(name1), *c2 = with_c(name2);
  if (c1 && c2) {
    ids1 = get_stat_ids(ops, c1);
    ids2 = ids1 ? get_stat_ids(ops, c2) : 0;
  }
  free(c1);
  free(c2);
  if (!ids1 || !ids2) {
    ids1 = get_stat_ids(ops, name1);
    ids2 = ids1 ? get_stat_ids(ops, name2) : 0;
  }
  if (!ids1 || !ids2) return 0;
  return ids1->device == ids2->device && ids1->inode == ids2->inode;
}

