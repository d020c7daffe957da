/*
** Breakpoint file resolution: tying the file names the debug server gives
** to the module files the interpreter loads.
**
** module_file_map holds module entries (a module file under its own name)
** and synonym entries (another spelling of a known module file).  Module
** file names are interned, so a breakpoint's resolved name and a code
** file's module compare as pointers.
*/
#include <ctype.h>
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
  PyObject *result = call_with_2_args(bps.get_checksum_cb, name, xpy.Py_None);
  XPy_DECREF(name);
  if (!result) {
    xpy.PyErr_Clear();
    return 0;
  }
  int match = 0;
  if (result != xpy.Py_None) {
    int is_text = XPy_IsInstance(result, xpy.PyUnicode_Type) ||
                  (xpy_major_version < 3 && XPy_IsInstance(result, xpy.PyString_Type));
    const char *text = is_text ? string_as_utf8(result) : 0;
    match = text && strcmp(text, checksum) == 0;
  }
  XPy_DECREF(result);
  xpy.PyErr_Clear();
  return match;
}

/* ---- Synonyms and module files -------------------------------------------- */

static const char *find_synonym(const char *file, const char *checksum,
                                const char *module_file) {
  if (!is_same_file(bps.conames_registry->path_context, file, module_file) &&
      !checksum_match(checksum, module_file))
    return 0;
  int is_new;
  hash_entry *e = hash_create(&bps.module_file_map, file, &is_new);
  if (!e) return 0;
  hash_set_value(e, (void *)module_file);
  DPRINTF(0x08, "Found synonym %s\n", DPRINTF_STR(module_file));
  return module_file;
}

const char *find_module_for_file(const char *file, const char *checksum) {
  hash_entry *e = hash_find(&bps.module_file_map, file);
  DPRINTF(0x08, "Finding module for %s\n", DPRINTF_STR(file));
  if (e) return (const char *)hash_get_value(e);
  DPRINTF(0x08, "Nothing found... searching for synonyms\n");
  /* The search may add synonym entries: collect the candidates first. */
  int n = bps.module_file_map.entry_count;
  const char **candidates = (const char **)malloc(sizeof(char *) * (size_t)(n ? n : 1));
  if (!candidates) return 0;
  int count = 0;
  hash_cursor cursor;
  for (e = hash_first(&bps.module_file_map, &cursor); e && count < n; e = hash_next(&cursor)) {
    const char *value = (const char *)hash_get_value(e);
    /* Module entries only: a synonym leads to a module that has its own. */
    if (strcmp((const char *)hash_key(e), value) == 0) candidates[count++] = value;
  }
  const char *found = 0;
  for (int i = 0; i < count && !found; i++) found = find_synonym(file, checksum, candidates[i]);
  free(candidates);
  if (!found) DPRINTF(0x08, "No synonyms found\n");
  return found;
}

void __tracer_resolve_bp_filenames(const char *module_filename) {
  DPRINTF(0x08, "__tracer_resolve_bp_filenames(module_filename = %s)\n",
          DPRINTF_STR(module_filename));
  if (!module_filename || !bps.ready) return;
  char *buffer = bps.module_filename_buffer;
  size_t len = strlen(module_filename);
  /* Longer names cannot name a file the naming rules produce. */
  if (len > PATH_MAX_CHARS) return;
  memcpy(buffer, module_filename, len + 1);
  strip_compiled_suffix(buffer);
  fold_case(buffer);

  if (find_module_for_file(buffer, 0)) return;
  int is_new;
  hash_entry *e = hash_create(&bps.module_file_map, buffer, &is_new);
  if (!e || !is_new) return;
  const char *name = intern(buffer);
  if (!name) {
    hash_delete_entry(e);
    return;
  }
  hash_set_value(e, (void *)name);
  bps.unique_imports++;

  /* Breakpoints waiting for this file.  Many share a file name: ask once
     per name. */
  hash_table asked;
  hash_table_init(&asked, HASH_STRING_KEYS);
  hash_cursor cursor;
  for (hash_entry *le = hash_first(&bps.line_table, &cursor); le; le = hash_next(&cursor)) {
    for (breakpoint *bp = (breakpoint *)hash_get_value(le); bp; bp = bp->next_at_line) {
      DPRINTF(0x08, "lineno = %d, user_filename = %s, module_filename = %s\n", bp->lineno,
              DPRINTF_STR(bp->user_filename), DPRINTF_STR(bp->module_filename));
      if (bp->module_filename) continue;
      int asked_new = 0;
      hash_entry *a = *bp->checksum ? 0 : hash_create(&asked, bp->user_filename, &asked_new);
      if (a && !asked_new) {
        bp->module_filename = (const char *)hash_get_value(a);
        continue;
      }
      const char *found = find_synonym(bp->user_filename, bp->checksum, name);
      if (a) hash_set_value(a, (void *)found);
      bp->module_filename = found;
    }
  }
  hash_table_delete(&asked);
  DPRINTF(0x08, "Done resolving\n");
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
  PyObject *text_type = xpy_major_version >= 3 ? xpy.PyUnicode_Type : xpy.PyString_Type;
  if (!file || file == xpy.Py_None || !XPy_IsInstance(file, text_type)) {
    DPRINTF(0x08, "********** NO FILE NAME ****************\n");
    return;
  }
  __tracer_resolve_bp_filenames(string_as_utf8(file));
}

int find_bp_filename_synonyms(breakpoint *bp) {
  DPRINTF(0x08, "FINDING BP FILENAME SYNONYMS\n");
  if (bp->module_filename) {
    DPRINTF(0x08, "Not adding:  Already added before\n");
    return 1;
  }
  const char *m = find_module_for_file(bp->user_filename, bp->checksum);
  DPRINTF(0x08, "  modfile = %s\n", DPRINTF_STR(m));
  if (!m) {
    DPRINTF(0x08, "No loaded module for the bp... exiting find_bp_filename_synonyms\n");
    return 1;
  }
  bp->module_filename = m;
  DPRINTF(0x08, "bp->module_filename = %s\n", DPRINTF_STR(m));
  DPRINTF(0x08, "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n");
  DPRINTF(0x08, "Added bp %s, %i\n", DPRINTF_STR(m), bp->lineno);
  return 1;
}

const char *get_code_file(PyObject *frame) {
  PyObject *type, *value, *tb;
  xpy.PyErr_Fetch(&type, &value, &tb);
  const char *name = LookupCOPathname(&registry, frame);
  DPRINTF(0x08, "CODE FILE %s\n", DPRINTF_STR(name));
  __tracer_resolve_bp_filenames(name);
  xpy.PyErr_Restore(type, value, tb);
  return name;
}

int files_match(breakpoint *bp, const char *code_file, int sub_language) {
  if (!code_file) return 0;
  if (sub_language) {
    DPRINTF(0x08, "sub_language bp codefile = %s, bp->user_filename = %s\n",
            DPRINTF_STR(code_file), DPRINTF_STR(bp->user_filename));
    if (strcmp(code_file, bp->user_filename) == 0) {
      DPRINTF(0x08, "  filename match\n");
      return 1;
    }
    if (checksum_match(bp->checksum, code_file)) {
      DPRINTF(0x08, "  checksum match\n");
      return 1;
    }
    return 0;
  }
  if (!bp->module_filename) return 0;
  const char *m = find_module_for_file(code_file, 0);
  DPRINTF(0x08, "modfile = %s, bp->module_filename = %s\n", DPRINTF_STR(m),
          DPRINTF_STR(bp->module_filename));
  if (m && m == bp->module_filename) {
    DPRINTF(0x08, "  filename match\n");
    return 1;
  }
  return 0;
}

int bp_frame_matches_file(PyObject *frame, int line) {
  const char *code_file = get_code_file(frame);
  if (!code_file) return -1;
  for (breakpoint *bp = bp_line_chain(line); bp; bp = bp->next_at_line) {
    if (files_match(bp, code_file, 0)) return 1;
  }
  return 0;
}
