/*
** POSIX implementation of the platform layer.
*/
#include "platform/plat.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const plat_data_model *plat_native_data_model(void) { return &plat_data_model_lp64_posix; }

static const char *const module_create_names[] = {
  "Py_InitModule4_64", "Py_InitModule4TraceRefs_64", "PyModule_Create2",
  "PyModule_Create2TraceRefs", 0};

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Opens an already loaded object without loading anything new; the extra
   reference keeps it loaded for the life of the process. */
static void *open_loaded(const char *path) {
  return dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

static int exports_module_create(void *handle) {
  for (int i = 0; module_create_names[i]; i++) {
    if (dlsym(handle, module_create_names[i])) return 1;
  }
  return 0;
}

typedef struct find_state {
  void *found;
} find_state;

static int visit_object(struct dl_phdr_info *info, size_t, void *data) {
  find_state *state = (find_state *)data;
  const char *path = info->dlpi_name;
  if (!path || !*path || !plat_posix_python_lib_name(base_name(path))) return 0;
  void *handle = open_loaded(path);
  if (!handle) return 0;
  if (exports_module_create(handle)) {
    state->found = handle;
    return 1; /* the first in load order wins */
  }
  dlclose(handle);
  return 0;
}

plat_module plat_find_loaded_python(int *is_libpython) {
  find_state state = {0};
  /* Every interpreter found here is a POSIX build: the tracer's POSIX mode
     (no Windows-only entries, POSIX path rules) applies to all of them. */
  *is_libpython = 1;
  dl_iterate_phdr(visit_object, &state);
  if (state.found) return state.found;
  /* An interpreter linked statically into its executable keeps the C API
     there. */
  void *self = dlopen(0, RTLD_NOW);
  if (self && exports_module_create(self)) return self;
  if (self) dlclose(self);
  *is_libpython = 0;
  return 0;
}

void *plat_symbol(plat_module module, const char *name) {
  if (!module) return 0;
  return dlsym(module, name);
}

const char *plat_object_path(const void *address) {
  Dl_info info;
  if (!address || !dladdr(address, &info) || !info.dli_fname) return 0;
  return info.dli_fname;
}

void plat_last_error_text(char *buf, size_t size) {
  if (size == 0) return;
  const char *text = dlerror();
  if (!text) text = strerror(errno);
  strncpy(buf, text, size - 1);
  buf[size - 1] = 0;
}

int64_t plat_time_seconds(void) { return (int64_t)time(0); }

long plat_getpid(void) { return (long)getpid(); }

const char *plat_getenv(const char *name) { return getenv(name); }

int plat_at_fork_child(void (*handler)(void)) {
  return pthread_atfork(0, 0, handler) == 0 ? 0 : -1;
}

int plat_file_names_fold_case(void) { return 0; }

int plat_readable(const char *path) { return access(path, R_OK) == 0; }

int plat_file_status_of(const char *path, plat_file_status *out) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  out->mtime = (int64_t)st.st_mtime;
  out->size = (int64_t)st.st_size;
  return 0;
}

/* ---- Native (Windows) path primitives ---------------------------------- */

/* Every interpreter found here names its files the POSIX way, so the
   Windows primitives are never asked; they fail if they are. */
plat_path_style plat_interpreter_path_style(int) { return PLAT_PATHS_POSIX; }

void plat_set_legacy_code_page(int) {}

int plat_full_path_name(const char *, char *, size_t) { return -1; }

int plat_short_path_name(const char *, char *, size_t) { return -1; }

int plat_path_component_name(const char *, int, char *, size_t) { return -1; }

int plat_names_equal_folded(const char *a, const char *b) { return plat_stricmp(a, b) == 0; }

/* ---- The account of the effective user ----------------------------------- */

/* The account database entry of the effective user; its strings live in
   *storage, which the caller frees.  0, or -1 when there is no entry. */
static int effective_user_entry(struct passwd *entry, char **storage) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? (size_t)hint : 1024;
  *storage = 0;
  /* The hint may be too small (or absent): grow on ERANGE, up to a bound
     no sane entry reaches. */
  for (; size <= (size_t)1 << 20; size *= 2) {
    char *buf = (char *)malloc(size);
    if (!buf) return -1;
    struct passwd *found = 0;
    int rc = getpwuid_r(geteuid(), entry, buf, size, &found);
    if (rc == 0 && found) {
      *storage = buf;
      return 0;
    }
    free(buf);
    if (rc != ERANGE) return -1;
  }
  return -1;
}

/* Copies text into buf when it fits with its terminator. */
static int copy_fitting(char *buf, size_t size, const char *text) {
  size_t length = strlen(text);
  if (length + 1 > size) return -1;
  memcpy(buf, text, length + 1);
  return 0;
}

int plat_user_name(char *buf, size_t size) {
  struct passwd entry;
  char *storage;
  if (effective_user_entry(&entry, &storage) != 0) return -1;
  int rc = entry.pw_name && *entry.pw_name ? copy_fitting(buf, size, entry.pw_name) : -1;
  free(storage);
  return rc;
}

int plat_user_app_data_path(char *buf, size_t size) {
  static const char folder[] = ".config";
  struct passwd entry;
  char *storage;
  if (effective_user_entry(&entry, &storage) != 0) return -1;
  int rc = -1;
  const char *home = entry.pw_dir;
  if (home && *home) {
    size_t length = strlen(home);
    /* A home of "/" must not give "//.config". */
    const char *separator = home[length - 1] == '/' ? "" : "/";
    size_t need = length + strlen(separator) + sizeof folder;
    if (need <= size) {
      memcpy(buf, home, length);
      memcpy(buf + length, separator, strlen(separator));
      memcpy(buf + length + strlen(separator), folder, sizeof folder);
      struct stat st;
      if (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) rc = 0;
    }
  }
  free(storage);
  if (rc != 0 && size) buf[0] = 0;
  return rc;
}
