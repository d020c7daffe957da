/*
** The code object pathname registry: per code object, the full path name of
** its file and the cached answer of whether it can hit a breakpoint.
*/
#ifndef HOOKTRACER_CONAMES_H
#define HOOKTRACER_CONAMES_H

#include <stdint.h>

#include "binding/xpy_c_api.h"
#include "breakpoints/pathops.h"
#include "containers/hash_table.h"

/* Answer of the per-code-object breakpoint cache. */
#define ANY_BPS_UNKNOWN (-1)

typedef struct co_entry {
  PyObject *code;          /* owned: the registry keeps the code object alive */
  char *pathname;          /* owned, or null while not registered */
  int any_bps;             /* 0, 1, or ANY_BPS_UNKNOWN */
  uint32_t any_bps_generation;  /* the answer holds while this equals the registry's */
  int internal;            /* the code belongs to the debugger's own modules; -1 unknown */
  int unnamed;             /* its file has no name to register (e.g. "<string>") */
  uint32_t internal_generation;
  uint64_t sub_language_impl;   /* cached implementation answer, kept by core/sub_language.cpp */
  int32_t *lines;          /* owned: the code's lines, first line first (bp_cache.cpp), or null */
  int32_t line_count;
  int source_lines;        /* the event source turned line events on for the code */
} co_entry;

typedef struct conames_registry {
  hash_table co_table;     /* code object address -> co_entry */
  int co_table_ready;
  int32_t gc_counter;
  int32_t gc_bucket;       /* where the next collection visit starts */
  uint32_t any_bps_generation;
  uint32_t internal_generation;   /* bumped when the map of own modules changes */
  uint32_t entries_freed;   /* bumped whenever entries go: a code address may be reused */
  file_ops_data *path_context;
  char filename_buffer[PATH_MAX_CHARS + 1];
  PyObject *file_attr_name;   /* "__file__" */
} conames_registry;

extern conames_registry registry;

int init_conames_registry(file_ops_data *ops);

co_entry *GetCOEntry(conames_registry *reg, PyObject *code, int create);
const char *GetCOPathname(conames_registry *reg, PyObject *code);
/* 1 when the code object has a registered name, or is known to have none:
   either way resolving it again would give nothing new. */
int CodeNameSettled(conames_registry *reg, PyObject *code);
int RegisterCodeObject(conames_registry *reg, PyObject *code, const char *pathname, int override);
int RegisterMatchingCodeValues(conames_registry *reg, const char *pathname, PyObject *globals);
const char *resolve_code_filename(conames_registry *reg, PyObject *globals,
                                  PyObject *co_filename, PyObject *code, int register_module);
const char *LookupCOPathname(conames_registry *reg, PyObject *frame);
void CollectGarbage(conames_registry *reg);
int InvalidateAnyBps(conames_registry *reg);
PyObject *FindClassForCode(PyObject *globals, PyObject *code);
PyObject *GetPyClassName(PyObject *obj);

/* ---- Code object file names -------------------------------------------- */

int is_frozen_importlib_name(const char *name);
int is_shell_url(const char *name);
int is_ipython_input_name(const char *name);
int is_pseudo_name(const char *name);
int is_special_code_filename(PyObject *obj);
/* Same file name up to one trailing compiled-file letter; letters compare
   without regard to case only when fold_case is set. */
int same_source_name(const char *a, const char *b, int fold_case);
const char *base_name(const char *path);
int prefer_module_file(const char *module_file, const char *code_file);
const char *get_relative_path(conames_registry *reg, PyObject *globals, PyObject *co_filename);
const char *resolve_ipython_name(conames_registry *reg, const char *name);
/* The cell name shortened to "<ipython-input-N>" (heap), for tests too. */
char *shorten_ipython_name(const char *name);

#endif /* HOOKTRACER_CONAMES_H */
