/*
** Windows (x64) implementation of the platform layer, and the DLL's entry.
**
** The interpreter is the pythonXY.dll (or libpython X.Y DLL) already loaded
** in the process: a Toolhelp snapshot lists the modules in load order, and
** the first whose name has an interpreter's shape and which exports a
** module-creation entry wins.
**
** File names reach this file as narrow text: UTF-8 from interpreters of
** generation 3, the system's ANSI code page from generation 2.  They are
** converted to wide characters for the system's calls and back, through
** heap buffers of PLAT_PATH_MAX characters (these calls sit behind caches,
** never on the trace function's path).  Text about the account (user name,
** application data folder) is always returned as UTF-8.
*/
#include "platform/plat.h"

#include <windows.h>

#include <io.h>
#include <process.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <tlhelp32.h>
#include <wchar.h>

const plat_data_model *plat_native_data_model(void) { return &plat_data_model_llp64_windows; }

/* Loading notifications for every thread the program starts would only
   cost time: the tracer keeps no per-thread state of the loader's. */
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}

/* ---- Text conversions ------------------------------------------------------ */

static UINT narrow_code_page = CP_UTF8;

void plat_set_legacy_code_page(int legacy) { narrow_code_page = legacy ? CP_ACP : CP_UTF8; }

/* Wide text of a narrow name on the heap (caller frees), or null when it
   cannot be converted or is longer than PLAT_PATH_MAX characters. */
static wchar_t *to_wide(const char *text, UINT code_page) {
  int n = MultiByteToWideChar(code_page, 0, text, -1, 0, 0);
  if (n <= 0 || n > PLAT_PATH_MAX + 1) return 0;
  wchar_t *wide = (wchar_t *)malloc((size_t)n * sizeof(wchar_t));
  if (wide && MultiByteToWideChar(code_page, 0, text, -1, wide, n) != n) {
    free(wide);
    wide = 0;
  }
  return wide;
}

/* Narrow text of a wide one into buf; 0, or -1 when it does not fit. */
static int from_wide(const wchar_t *wide, UINT code_page, char *buf, size_t size) {
  if (size == 0) return -1;
  int limit = size > (size_t)INT_MAX ? INT_MAX : (int)size;
  int n = WideCharToMultiByte(code_page, 0, wide, -1, buf, limit, 0, 0);
  if (n <= 0) {
    buf[0] = 0;
    return -1;
  }
  return 0;
}

static wchar_t *new_wide_buffer(void) {
  return (wchar_t *)malloc((PLAT_PATH_MAX + 1) * sizeof(wchar_t));
}

/* ---- Errors -------------------------------------------------------------- */

/* Trailing characters of system messages that are not part of the text:
   the line end, blanks, the full stop and bytes of other code pages. */
static int trimmed(unsigned char ch) { return ch < 32 || ch == 127 || ch >= 128 || ch == ' ' || ch == '.'; }

void plat_last_error_text(char *buf, size_t size) {
  DWORD error = GetLastError();
  if (size == 0) return;
  char *text = 0;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           0, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0, 0);
  if (n == 0 || !text) {
    char fallback[28];
    snprintf(fallback, sizeof fallback, "Windows Error 0x%X", (unsigned)error);
    snprintf(buf, size, "%s", fallback);
    return;
  }
  while (n > 0 && trimmed((unsigned char)text[n - 1])) n--;
  size_t keep = n < size - 1 ? n : size - 1;
  memcpy(buf, text, keep);
  buf[keep] = 0;
  LocalFree(text);
}

/* ---- Finding the interpreter --------------------------------------------- */

static const char *const module_create_names[] = {
  "Py_InitModule4_64", "Py_InitModule4TraceRefs_64", "PyModule_Create2",
  "PyModule_Create2TraceRefs", 0};

static int exports_module_create(HMODULE module) {
  for (int i = 0; module_create_names[i]; i++)
    if (GetProcAddress(module, module_create_names[i])) return 1;
  return 0;
}

static void report_find_failure(void) {
  char text[512];
  plat_last_error_text(text, sizeof text);
  fprintf(stderr, "%s", "Failure in FindLoadedPythonOnWin32: ");
  fprintf(stderr, "%s", text);
  fprintf(stderr, "%s", "\n");
}

plat_module plat_find_loaded_python(int *is_libpython) {
  *is_libpython = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    report_find_failure();
    return 0;
  }
  MODULEENTRY32W entry;
  entry.dwSize = sizeof entry;
  HMODULE found = 0;
  int failed = 0;
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    char name[3 * MAX_MODULE_NAME32 + 4];
    int libpython = 0;
    if (from_wide(entry.szModule, CP_UTF8, name, sizeof name) != 0 ||
        !plat_windows_python_dll_name(name, &libpython))
      continue;
    /* By address, so that a DLL of the same name from another folder is
       not taken for this one; the reference taken keeps it loaded. */
    HMODULE module;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)entry.modBaseAddr,
                            &module)) {
      failed = 1;
      break;
    }
    if (exports_module_create(module)) {
      found = module;
      *is_libpython = libpython;
      break;
    }
    FreeLibrary(module);
  }
  if (failed || (!found && GetLastError() != ERROR_NO_MORE_FILES)) {
    report_find_failure();
    found = 0;
    *is_libpython = 0;
  }
  CloseHandle(snapshot);
  return found;
}

void *plat_symbol(plat_module module, const char *name) {
  if (!module) return 0;
  FARPROC entry = GetProcAddress((HMODULE)module, name);
  void *address;
  memcpy(&address, &entry, sizeof address);
  return address;
}

const char *plat_object_path(const void *address) {
  /* Callers use the text at once, under the interpreter's lock. */
  static char path[3 * MAX_PATH + 1];
  HMODULE module;
  wchar_t wide[MAX_PATH + 1];
  if (!address ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCWSTR)address, &module))
    return 0;
  DWORD n = GetModuleFileNameW(module, wide, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return 0;
  return from_wide(wide, CP_UTF8, path, sizeof path) == 0 ? path : 0;
}

/* ---- Process ----------------------------------------------------------- */

int64_t plat_time_seconds(void) { return (int64_t)_time64(0); }

long plat_getpid(void) { return (long)_getpid(); }

const char *plat_getenv(const char *name) {
  /* From the process's own block, not this DLL's C runtime's copy, which
     misses what the interpreter's runtime set after the process started. */
  static char value[3 * 1024 + 1];
  wchar_t *wide_name = to_wide(name, CP_UTF8);
  wchar_t wide_value[1024];
  DWORD n = wide_name ? GetEnvironmentVariableW(wide_name, wide_value, 1024) : 0;
  free(wide_name);
  if (n == 0 || n >= 1024) return 0;
  return from_wide(wide_value, CP_UTF8, value, sizeof value) == 0 ? value : 0;
}

/* Windows has no fork(): the handler never has a child to run in. */
int plat_at_fork_child(void (*)(void)) { return 0; }

/* ---- Files ------------------------------------------------------------- */

int plat_file_names_fold_case(void) { return 1; }

int plat_readable(const char *path) {
  wchar_t *wide = to_wide(path, narrow_code_page);
  int ok = wide && _waccess(wide, 4) == 0;
  free(wide);
  return ok;
}

int plat_file_status_of(const char *path, plat_file_status *out) {
  wchar_t *wide = to_wide(path, narrow_code_page);
  struct _stat64 st;
  int rc = wide && _wstat64(wide, &st) == 0 ? 0 : -1;
  free(wide);
  if (rc == 0) {
    out->mtime = (int64_t)st.st_mtime;
    out->size = (int64_t)st.st_size;
  }
  return rc;
}

/* ---- Native path primitives -------------------------------------------- */

plat_path_style plat_interpreter_path_style(int is_libpython) {
  /* A "libpython" DLL is a POSIX-style build: "/" paths, stat identities. */
  return is_libpython ? PLAT_PATHS_POSIX : PLAT_PATHS_WINDOWS;
}

int plat_full_path_name(const char *name, char *buf, size_t size) {
  wchar_t *wide = to_wide(name, narrow_code_page);
  wchar_t *full = new_wide_buffer();
  int rc = -1;
  if (wide && full) {
    DWORD n = GetFullPathNameW(wide, PLAT_PATH_MAX, full, 0);
    if (n > 0 && n < PLAT_PATH_MAX) rc = from_wide(full, narrow_code_page, buf, size);
  }
  free(wide);
  free(full);
  return rc;
}

int plat_short_path_name(const char *path, char *buf, size_t size) {
  wchar_t *wide = to_wide(path, narrow_code_page);
  wchar_t *short_name = new_wide_buffer();
  int rc = -1;
  if (wide && short_name) {
    DWORD n = GetShortPathNameW(wide, short_name, PLAT_PATH_MAX);
    if (n > 0 && n < PLAT_PATH_MAX) {
      _wcslwr(short_name);
      rc = from_wide(short_name, narrow_code_page, buf, size);
    } else if (n == 0 && GetLastError() == ERROR_NOT_SUPPORTED) {
      rc = PLAT_NO_SHORT_NAMES;
    }
  }
  free(wide);
  free(short_name);
  return rc;
}

int plat_path_component_name(const char *prefix, int short_name, char *buf, size_t size) {
  /* The "\\?\" form takes the name literally and lifts the MAX_PATH limit. */
  static const wchar_t literal[] = L"\\\\?\\";
  const size_t literal_len = sizeof literal / sizeof literal[0] - 1;
  wchar_t *wide = to_wide(prefix, narrow_code_page);
  wchar_t *query = new_wide_buffer();
  int rc = -1;
  if (wide && query && wcslen(wide) + literal_len <= PLAT_PATH_MAX) {
    wcscpy(query, literal);
    wcscat(query, wide);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(query, &found);
    if (search != INVALID_HANDLE_VALUE) {
      const wchar_t *name =
          short_name && found.cAlternateFileName[0] ? found.cAlternateFileName : found.cFileName;
      rc = from_wide(name, narrow_code_page, buf, size);
      FindClose(search);
    }
  }
  free(wide);
  free(query);
  return rc;
}

int plat_names_equal_folded(const char *a, const char *b) {
  wchar_t *wa = to_wide(a, narrow_code_page);
  wchar_t *wb = wa ? to_wide(b, narrow_code_page) : 0;
  int equal = wa && wb ? _wcsicmp(wa, wb) == 0 : plat_stricmp(a, b) == 0;
  free(wa);
  free(wb);
  return equal;
}

/* ---- The account ------------------------------------------------------- */

int plat_user_name(char *buf, size_t size) {
  wchar_t name[255];
  DWORD n = sizeof name / sizeof name[0];
  if (!GetUserNameW(name, &n) || n == 0) return -1;
  name[sizeof name / sizeof name[0] - 1] = 0;
  return from_wide(name, CP_UTF8, buf, size);
}

int plat_user_app_data_path(char *buf, size_t size) {
  wchar_t path[MAX_PATH + 1];
  path[MAX_PATH] = 0;
  /* A folder that does not exist is no answer, whatever the call says. */
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (SHGetFolderPathW(0, CSIDL_APPDATA, 0, SHGFP_TYPE_CURRENT, path) == S_OK)
    attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (size) buf[0] = 0;
    return -1;
  }
  return from_wide(path, CP_UTF8, buf, size);
}
