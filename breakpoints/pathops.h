/*
** Path canonicalisation: the full canonical name of a file name, and whether
** two names denote the same file.  All answers are cached; negative ones for
** a few seconds only.
*/
#ifndef HOOKTRACER_PATHOPS_H
#define HOOKTRACER_PATHOPS_H

#include <stddef.h>
#include <stdint.h>

#include "binding/xpy_c_api.h"
#include "containers/hash_table.h"

#define PATH_MAX_CHARS 32000
#define MISSING_CACHE_SECONDS 3

typedef struct file_ops_data file_ops_data;

/* How the interpreter's file names are canonicalised and compared: the
   POSIX rules (through os.getcwd and os.stat) or the Windows rules
   (pathops_native.cpp), chosen once from the interpreter's path style. */
typedef struct path_rules {
  const char *(*fullpath)(file_ops_data *ops, const char *name);
  int (*same_file)(file_ops_data *ops, const char *name1, const char *name2);
} path_rules;

/* What the Windows rules ask of the system (plat.h); a test may put in its
   own view of a file system. */
typedef struct native_path_calls {
  int (*full_path_name)(const char *name, char *buf, size_t size);
  int (*short_path_name)(const char *path, char *buf, size_t size);
  int (*component_name)(const char *prefix, int short_name, char *buf, size_t size);
  int (*names_equal_folded)(const char *a, const char *b);
} native_path_calls;
extern const native_path_calls plat_native_path_calls;

struct file_ops_data {
  hash_table fullpath_cache;      /* name as given -> owned full name */
  hash_table missing_cache;       /* name -> owned int64 time last found missing */
  hash_table compare_name_cache;  /* name as given -> owned comparison name (Windows) */
  hash_table stat_cache;          /* name -> owned file_ids */
  PyObject *os_module;            /* owned, or null */
  int64_t (*clock)(void);         /* seconds; plat_time_seconds unless a test injects one */
  const path_rules *rules;        /* the interpreter's; null in a detached record
                                     made without native calls */
  const native_path_calls *native;               /* plat_native_path_calls by default */
  void (*log)(const char *format, ...);          /* the debug log's paths category, or null */
};

/* The Windows rules (pathops_native.cpp).  native_fullpath: the case-correct
   full name, owned by the cache, or null.  native_same_file: 1 when the two
   names' lower-cased short names are equal (a compiled file's ".pyc" counts
   as ".py"), else 0. */
extern const path_rules native_path_rules;
const char *native_fullpath(file_ops_data *ops, const char *name);
int native_same_file(file_ops_data *ops, const char *name1, const char *name2);

/* Identity of a file on a POSIX system. */
typedef struct file_ids {
  uint64_t device;
  uint64_t inode;
} file_ids;

file_ops_data *create_file_ops_data(void);

/* Full canonical name, owned by the cache (the same pointer for the same
   name), or null. */
const char *_win32_fullpath(file_ops_data *ops, const char *name);

/* 1 when both names denote the same file, else 0. */
int is_same_file(file_ops_data *ops, const char *name1, const char *name2);

/* "x.pyc"/"x.pyo" (any case) becomes "x.py", in place. */
void strip_compiled_suffix(char *name);

/* ---- Pieces that stand without an interpreter (unit-tested) ------------ */

/* cwd joined with a relative name, "." and empty parts dropped, ".." taking
   the part before it.  A name starting with "/" is taken as it is.  Returns
   a heap string, or null when out of memory or longer than PATH_MAX_CHARS. */
char *posix_join_normalise(const char *cwd, const char *name);

/* 1 when name2 is name1 with one compiled-file letter ("c" or "o") added. */
int is_compiled_twin(const char *name1, const char *name2);

/* Stores text (heap, owned from here on) under key in table and returns the
   cached text; an entry another thread made meanwhile is kept and text freed.
   Null when text is null or memory runs out. */
const char *cache_owned_text(hash_table *table, const char *key, char *text);

/* The missing-file cache, with the ops' clock. */
int is_missing(file_ops_data *ops, const char *name);
void mark_missing(file_ops_data *ops, const char *name);

/* A record with empty caches, no os module and no log: with native set it
   takes the Windows rules through those calls (for tests), else no rules
   until create_file_ops_data chooses them. */
file_ops_data *create_file_ops_data_detached(int64_t (*clock)(void),
                                             const native_path_calls *native);
/* Frees a detached record with everything its caches own. */
void free_file_ops_data_detached(file_ops_data *ops);

/* The cwd and a relative name joined with one "/" between them, not yet
   normalised (heap), or null; the debug log shows its parts. */
char *posix_join(const char *cwd, const char *name);

/* The cached (device, inode) of a file through os.stat, or null when the
   file is missing or cannot be examined.  Leaves no exception pending. */
const file_ids *get_stat_ids(file_ops_data *ops, const char *name);

/* What prefer_module_file asks of the file system, so that its rules can be
   tested with a view of it chosen by the test. */
typedef struct path_probe {
  int fold_case;                                              /* plat_file_names_fold_case() */
  int (*readable)(const char *path);                          /* plat_readable */
  int (*status_of)(const char *path, plat_file_status *out);  /* plat_file_status_of */
} path_probe;

/* prefer_module_file with the file system seen through probe. */
int prefer_module_file_probed(const char *module_file, const char *code_file,
                              const path_probe *probe);

#endif /* HOOKTRACER_PATHOPS_H */
