/*
** The breakpoint table, breakpoint file resolution and the per-code-object
** breakpoint cache.
*/
#ifndef HOOKTRACER_BP_TABLE_H
#define HOOKTRACER_BP_TABLE_H

#include <stdint.h>

#include "binding/xpy_c_api.h"
#include "breakpoints/conames.h"
#include "containers/hash_table.h"

struct thread_data;

typedef struct breakpoint {
  int32_t id;
  char *user_filename;     /* as the debug server gave it */
  char *checksum;          /* may be empty */
  const char *module_filename;   /* the module file it resolved to (interned), or null */
  int32_t lineno;
  uint8_t enabled;
  uint8_t temporary;
  char *cond;              /* UTF-8 text, or null */
  int32_t ignore_count;
  int32_t hit_count;
  int32_t deleted;         /* a fired temporary breakpoint waiting to be reported */
  int32_t in_changed_list;
  uint32_t change_serial;  /* the change count at its latest change */
  uint32_t dead;            /* removed while a hit test runs: freed after it */
  struct breakpoint *next_at_line;
  struct breakpoint *next_changed;
  struct breakpoint *next_dead;
} breakpoint;

typedef struct bp_table {
  hash_table line_table;        /* int32 line -> newest breakpoint of the chain */
  breakpoint *changed_bps;
  uint32_t next_bp_id;
  hash_table module_file_map;   /* file name -> module file name (interned) */
  hash_table interned;          /* module file names; the key is the name */
  struct conames_registry *conames_registry;
  uint32_t unique_imports;
  uint32_t map_generation;      /* bumped when the module file map starts afresh */
  PyObject *get_checksum_cb;
  int32_t use_checksums;
  PyObject *file_attr_name;
  int ready;
} bp_table;

extern bp_table bps;

void bp_table_init(conames_registry *reg, PyObject *checksum_cb, int use_checksums);
void bp_table_clear_all(void);
void bp_table_reset(void);
breakpoint *bp_line_chain(int line);
int bp_table_empty(void);
int __tracer_check_bp_hit(int kind, struct thread_data *record, PyObject *frame);

/* Resolution.  Module file names are interned: equal names are one pointer,
   owned by the map and valid until module_file_map_reset.

   These run Python code (os.stat, os.getcwd, the checksum callback), which
   can let another thread change the table.  No pointer into the tables (a
   breakpoint, a hash cursor, a chain, an interned name) may be held across
   them: pin, look up again, snapshot, or defer the free. */
void module_file_map_reset(void);
/* Ties a module file to the breakpoints waiting for it; returns its
   interned name (valid until Python code runs again), or null. */
const char *__tracer_resolve_bp_filenames(const char *module_filename);
void resolve_bp_filenames_for_module(PyObject *module);
/* Ties the new breakpoint `id` at `line` to a loaded module, if any; file
   and checksum are the caller's. */
void resolve_new_break(int32_t id, int line, const char *file, const char *checksum);
/* The interned module name of the frame's file after resolving it, or null;
   *no_file is set when the frame has no file name at all. */
const char *get_code_module(PyObject *frame, int *no_file);
/* Whether bp applies: by interned module name, or for a sub-language frame
   by the translated file name (which may ask the checksum callback). */
int files_match(breakpoint *bp, const char *code_module, const char *code_file,
                int sub_language);
/* The interned module name `file` stands for, searching the loaded modules
   for a synonym (Python code) when the map does not know it; file and
   checksum must be the caller's own. */
const char *find_module_for_file(const char *file, const char *checksum);

/* Per-code-object cache */
int tracer_any_bps(PyObject *frame);
/* 1 when the answer for the frame's code is in the cache. */
int any_bps_cached(PyObject *frame);

extern "C" {
PyObject *bp_fn_set_break(PyObject *, PyObject *);
PyObject *bp_fn_clear_breaks(PyObject *, PyObject *);
PyObject *bp_fn_enable_breaks(PyObject *, PyObject *);
PyObject *bp_fn_ignore_breaks(PyObject *, PyObject *);
PyObject *bp_fn_set_breaks_cond(PyObject *, PyObject *);
PyObject *bp_fn_clear_all_breaks(PyObject *, PyObject *);
PyObject *bp_fn_get_breaks(PyObject *, PyObject *);
PyObject *bp_fn_get_file_breaks(PyObject *, PyObject *);
PyObject *bp_fn_enable_checksums(PyObject *, PyObject *);
PyObject *bp_fn_get_changed_bps_lists(PyObject *, PyObject *);
}

#endif /* HOOKTRACER_BP_TABLE_H */
