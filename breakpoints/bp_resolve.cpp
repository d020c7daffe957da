/*
** Breakpoint file resolution: tying the file names the debug server gives
** to the module files the interpreter loads.
**
** module_file_map holds module entries (a module file under its own name)
** and synonym entries (another spelling of a known module file).  Module
** file names are interned, so a breakpoint's resolved name and a code
** file's module compare as pointers.
**
** Deciding whether two names are one file asks os.stat and the checksum
** callback, and either can hand the interpreter lock to another thread,
** which may set or clear breakpoints or start the table afresh.  So no
** pointer into the tables (a breakpoint, a hash cursor, a chain, an interned
** name) is held across those calls: the names asked about are copies, the
** answers are applied in a second walk that runs no Python code, and an
** interned name is looked up again after the last call.
*/
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "breakpoints/bp_table.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

static const char *intern(const char *name) {
  int is_new;
  hash_entry *e = hash_create(&bps.interned, name, &is_new);
  return e ? (const char *)hash_key(e) : 0;
}

void module_file_map_reset(void) {
  hash_table_delete(&bps.module_file_map);
  hash_table_delete(&bps.interned);
  hash_table_init(&bps.module_file_map, HASH_STRING_KEYS);
  hash_table_init(&bps.interned, HASH_STRING_KEYS);
  bps.map_generation++;
}

static void fold_case(char *name) {
  if (!plat_file_names_fold_case()) return;
  for (char *p = name; *p; p++) *p = (char)tolower((unsigned char)*p);
}

/* ---- Checksums ------------------------------------------------------------ */

static int checksum_match(const char *checksum, const char *file) {
  if (!bps.use_checksums || !checksum || !*checksum || !bps.get_checksum_cb) return 0;
  PyObject *name = XPy_NewString(file);
  if (!name) {
    xpy.PyErr_Clear();
    return 0;
  }
  /* Pinned: the debug server may replace the callback while it runs. */
  PyObject *cb = bps.get_checksum_cb;
  XPy_INCREF(cb);
  PyObject *result = call_with_2_args(cb, name, xpy.Py_None);
  XPy_DECREF(cb);
  XPy_DECREF(name);
  if (!result) {
    xpy.PyErr_Clear();
    return 0;
  }
  int match = 0;
  if (result != xpy.Py_None) {
    const char *text = is_text_string(result) ? string_as_utf8(result) : 0;
    match = text && strcmp(text, checksum) == 0;
  }
  XPy_DECREF(result);
  xpy.PyErr_Clear();
  return match;
}

/* ---- Synonyms and module files -------------------------------------------- */

/* The interned name of a module entry, or null when the map has no module
   of that name (any more). */
static const char *module_entry(const char *module_file) {
  hash_entry *e = hash_find(&bps.module_file_map, module_file);
  const char *value = e ? (const char *)hash_get_value(e) : 0;
  return value && strcmp(value, module_file) == 0 ? value : 0;
}

/*
** When `file` (with `checksum`) names the module file, records it as a
** synonym and returns the module's interned name; else null.  Runs Python
** code, so every argument must be the caller's own copy, never a name held
** by the tables; the module is looked up again after the calls.
*/
static const char *find_synonym(const char *file, const char *checksum,
                                const char *module_file) {
  if (!is_same_file(bps.conames_registry->path_context, file, module_file) &&
      !checksum_match(checksum, module_file))
    return 0;
  const char *module = module_entry(module_file);
  if (!module) return 0;
  int is_new;
  hash_entry *e = hash_create(&bps.module_file_map, file, &is_new);
  if (!e) return 0;
  hash_set_value(e, (void *)module);
  DPRINTF(0x08, "Found synonym %s\n", DPRINTF_STR(module));
  return module;
}

/* Copies of the module names in the map (heap; free with free_names), so
   that a search can ask about each while the map changes. */
static char **module_names(int *count) {
  int n = bps.module_file_map.entry_count;
  char **names = (char **)calloc((size_t)(n ? n : 1), sizeof(char *));
  *count = 0;
  if (!names) return 0;
  hash_cursor cursor;
  for (hash_entry *e = hash_first(&bps.module_file_map, &cursor); e && *count < n;
       e = hash_next(&cursor)) {
    const char *value = (const char *)hash_get_value(e);
    /* Module entries only: a synonym leads to a module that has its own. */
    if (strcmp((const char *)hash_key(e), value) != 0) continue;
    names[*count] = strdup(value);
    if (names[*count]) (*count)++;
  }
  return names;
}

static void free_names(char **names, int count) {
  for (int i = 0; i < count; i++) free(names[i]);
  free(names);
}

const char *find_module_for_file(const char *file, const char *checksum) {
  hash_entry *e = hash_find(&bps.module_file_map, file);
  DPRINTF(0x08, "Finding module for %s\n", DPRINTF_STR(file));
  if (e) return (const char *)hash_get_value(e);
  DPRINTF(0x08, "Nothing found... searching for synonyms\n");
  int count;
  char **candidates = module_names(&count);
  if (!candidates) return 0;
  const char *found = 0;
  for (int i = 0; i < count && !found; i++) found = find_synonym(file, checksum, candidates[i]);
  free_names(candidates, count);
  if (!found) DPRINTF(0x08, "No synonyms found\n");
  return found;
}

/* One (checksum, file) pair of unresolved breakpoints, asked once. */
typedef struct pending_name {
  char *file;
  char *checksum;
  int found;
} pending_name;

/* "checksum length:checksum file": one key per pair (heap), or null. */
static char *pair_key(const char *checksum, const char *file) {
  size_t size = strlen(checksum) + strlen(file) + 24;
  char *key = (char *)malloc(size);
  if (key) snprintf(key, size, "%u:%s%s", (unsigned)strlen(checksum), checksum, file);
  return key;
}

/* The pending record of a breakpoint's pair, or null. */
static pending_name *pending_of(hash_table *pairs, const breakpoint *bp) {
  char *key = pair_key(bp->checksum, bp->user_filename);
  hash_entry *e = key ? hash_find(pairs, key) : 0;
  free(key);
  return e ? (pending_name *)hash_get_value(e) : 0;
}

/* Copies the pairs of the breakpoints not yet tied to a module into
   `pairs`; no Python code runs.  0, or -1 when memory runs out. */
static int collect_unresolved(hash_table *pairs) {
  hash_cursor cursor;
  for (hash_entry *le = hash_first(&bps.line_table, &cursor); le; le = hash_next(&cursor)) {
    for (breakpoint *bp = (breakpoint *)hash_get_value(le); bp; bp = bp->next_at_line) {
      if (bp->module_filename) continue;
      char *key = pair_key(bp->checksum, bp->user_filename);
      int is_new = 0;
      hash_entry *e = key ? hash_create(pairs, key, &is_new) : 0;
      free(key);
      if (!e) return -1;
      if (!is_new) continue;
      pending_name *p = (pending_name *)calloc(1, sizeof *p);
      if (p) {
        p->file = strdup(bp->user_filename);
        p->checksum = strdup(bp->checksum);
      }
      if (!p || !p->file || !p->checksum) {
        if (p) {
          free(p->file);
          free(p->checksum);
          free(p);
        }
        hash_delete_entry(e);
        return -1;
      }
      hash_set_value(e, p);
    }
  }
  return 0;
}

static void free_pairs(hash_table *pairs) {
  hash_cursor cursor;
  for (hash_entry *e = hash_first(pairs, &cursor); e; e = hash_next(&cursor)) {
    pending_name *p = (pending_name *)hash_get_value(e);
    free(p->file);
    free(p->checksum);
    free(p);
  }
  hash_table_delete(pairs);
}

/* Ties the breakpoints waiting for the new module `name` (the caller's
   copy) to it. */
static void resolve_waiting_breaks(const char *name) {
  uint32_t generation = bps.map_generation;
  hash_table pairs;
  hash_table_init(&pairs, HASH_STRING_KEYS);
  if (collect_unresolved(&pairs) == 0) {
    /* The asking runs Python code: only the copies are walked. */
    hash_cursor cursor;
    for (hash_entry *e = hash_first(&pairs, &cursor); e; e = hash_next(&cursor)) {
      pending_name *p = (pending_name *)hash_get_value(e);
      p->found = find_synonym(p->file, p->checksum, name) != 0;
    }
    /* A table started afresh meanwhile resolves on its own. */
    const char *module = bps.map_generation == generation ? module_entry(name) : 0;
    hash_table *lines = &bps.line_table;
    for (hash_entry *le = module ? hash_first(lines, &cursor) : 0; le; le = hash_next(&cursor)) {
      for (breakpoint *bp = (breakpoint *)hash_get_value(le); bp; bp = bp->next_at_line) {
        if (bp->module_filename) continue;
        pending_name *p = pending_of(&pairs, bp);
        if (p && p->found) bp->module_filename = module;
      }
    }
  }
  free_pairs(&pairs);
}

const char *__tracer_resolve_bp_filenames(const char *module_filename) {
  DPRINTF(0x08, "__tracer_resolve_bp_filenames(module_filename = %s)\n",
          DPRINTF_STR(module_filename));
  if (!module_filename || !bps.ready) return 0;
  size_t len = strlen(module_filename);
  /* Longer names cannot name a file the naming rules produce. */
  if (len > PATH_MAX_CHARS) return 0;
  /* Our own copy: the caller's name may live in a buffer another thread
     reuses while Python code runs below. */
  char *buffer = strdup(module_filename);
  if (!buffer) return 0;
  strip_compiled_suffix(buffer);
  fold_case(buffer);

  const char *found = find_module_for_file(buffer, 0);
  if (!found) {
    int is_new;
    hash_entry *e = hash_create(&bps.module_file_map, buffer, &is_new);
    if (e && !is_new) {
      found = (const char *)hash_get_value(e);
    } else if (e) {
      const char *name = intern(buffer);
      if (!name) {
        hash_delete_entry(e);
      } else {
        hash_set_value(e, (void *)name);
        bps.unique_imports++;
        resolve_waiting_breaks(buffer);
        /* Looked up again: the table may have started afresh meanwhile. */
        hash_entry *again = hash_find(&bps.module_file_map, buffer);
        found = again ? (const char *)hash_get_value(again) : 0;
      }
    }
  }
  free(buffer);
  DPRINTF(0x08, "Done resolving\n");
  return found;
}

void resolve_bp_filenames_for_module(PyObject *module) {
  if (!module || !XPy_IsInstance(module, xpy.PyModule_Type) || !bps.ready) return;
  PyObject *dict = xpy.PyModule_GetDict(module);
  if (log_stream) {
    const char *name = xpy.PyModule_GetName(module);
    if (!name) xpy.PyErr_Clear();
    DPRINTF(0x08, "MODNAME %s\n", DPRINTF_STR(name));
    if (!dict) DPRINTF(0x08, "MDICT IS NULL for %s\n", DPRINTF_STR(name));
  }
  if (!dict) {
    xpy.PyErr_Clear();
    return;
  }
  PyObject *file = xpy.PyDict_GetItem(dict, bps.file_attr_name);
  DPRINTF(0x08, "XFER %s\n", DPRINTF_OBJ(file));
  if (!file || file == xpy.Py_None || !XPy_IsInstance(file, text_string_type())) {
    DPRINTF(0x08, "********** NO FILE NAME ****************\n");
    return;
  }
  /* Pinned: the resolution may run code that rebinds __file__. */
  XPy_INCREF(file);
  __tracer_resolve_bp_filenames(string_as_utf8(file));
  XPy_DECREF(file);
}

void resolve_new_break(int32_t id, int line, const char *file, const char *checksum) {
  uint32_t generation = bps.map_generation;
  const char *m = find_module_for_file(file, checksum);
  DPRINTF(0x08, "  modfile = %s\n", DPRINTF_STR(m));
  /* The search ran Python code: find the breakpoint again by its id, in
     the same table (ids start again when it starts afresh). */
  if (!m || generation != bps.map_generation) return;
  for (breakpoint *bp = bp_line_chain(line); bp; bp = bp->next_at_line) {
    if (bp->id == id) {
      if (!bp->module_filename) bp->module_filename = m;
      DPRINTF(0x08, "Added bp %s, %i\n", DPRINTF_STR(m), bp->lineno);
      return;
    }
  }
}

const char *get_code_module(PyObject *frame, int *no_file) {
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  const char *name = LookupCOPathname(&registry, frame);
  DPRINTF(0x08, "CODE FILE %s\n", DPRINTF_STR(name));
  *no_file = name == 0;
  const char *module = __tracer_resolve_bp_filenames(name);
  xpy.PyErr_Restore(type, value, tb);
  return module;
}

int files_match(breakpoint *bp, const char *code_module, const char *code_file,
                int sub_language) {
  if (sub_language) {
    if (!code_file) return 0;
    DPRINTF(0x08, "sub_language bp codefile = %s, bp->user_filename = %s\n",
            DPRINTF_STR(code_file), DPRINTF_STR(bp->user_filename));
    if (strcmp(code_file, bp->user_filename) == 0) {
      DPRINTF(0x08, "  filename match\n");
      return 1;
    }
    /* Runs Python code: the hit test keeps bp (and its checksum) alive. */
    if (checksum_match(bp->checksum, code_file)) {
      DPRINTF(0x08, "  checksum match\n");
      return 1;
    }
    return 0;
  }
  DPRINTF(0x08, "modfile = %s, bp->module_filename = %s\n", DPRINTF_STR(code_module),
          DPRINTF_STR(bp->module_filename));
  return code_module && bp->module_filename == code_module;
}

int bp_frame_matches_file(PyObject *frame, int line) {
  int no_file;
  const char *module = get_code_module(frame, &no_file);
  if (no_file) return -1;
  /* The chain is fetched after the resolution, which runs Python code. */
  for (breakpoint *bp = bp_line_chain(line); bp; bp = bp->next_at_line) {
    if (files_match(bp, module, 0, 0)) return 1;
  }
  return 0;
}
