/*
** The platform layer: everything the tracer asks of the operating system and
** its C runtime goes through these few calls, so the rest of the code never
** tests which system it runs on.  Like a VFS, each system has one source
** file that implements every call: plat_posix.cpp serves Linux and other
** POSIX systems, plat_win32.cpp 64-bit Windows (it also holds the DLL entry).
** The build picks one.  plat_names.cpp holds the pure name tests and data
** models that both share.
*/
#ifndef HOOKTRACER_PLAT_H
#define HOOKTRACER_PLAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque handle of a loaded shared object (an HMODULE on Windows). */
typedef void *plat_module;

/*
** The data model of the platform the interpreter was built for.  Structure
** layouts depend on it: a C "long" is 8 bytes on LP64 systems and 4 on
** 64-bit Windows, and POSIX builds of the interpreter carry fields that
** only exist where dynamic loading goes through dlopen().
*/
typedef struct plat_data_model {
  int c_long_size;    /* sizeof(long) */
  int has_dlopen;     /* 1 when the interpreter was built with HAVE_DLOPEN */
  int is_windows;     /* 1 when the interpreter was built with MS_WINDOWS */
} plat_data_model;

/* The two data models the tracer is built for. */
extern const plat_data_model plat_data_model_lp64_posix;
extern const plat_data_model plat_data_model_llp64_windows;

/* The data model of the running platform. */
const plat_data_model *plat_native_data_model(void);

/*
** Find the interpreter library already loaded in this process.  Returns its
** handle, or null.  *is_libpython is set to 1 when the interpreter is a
** POSIX-style build (a "libpython" library, or any interpreter on a POSIX
** system).  The handle stays valid for the life of the process.
*/
plat_module plat_find_loaded_python(int *is_libpython);

/* The address of an exported symbol of a loaded object, or null. */
void *plat_symbol(plat_module module, const char *name);

/* Path of the loaded object that contains `address`, or null.  The text
   belongs to the system and stays valid while the object is loaded. */
const char *plat_object_path(const void *address);

/* Text of the last system error, written into buf (always terminated). */
void plat_last_error_text(char *buf, size_t size);

/* Wall-clock time in whole seconds since the epoch. */
int64_t plat_time_seconds(void);

/* The id of the calling process. */
long plat_getpid(void);

/* Registers `handler` to run in the child process right after every fork()
   of the process, in the thread that forked, before fork() returns there.
   0 on success, -1 when the system refuses. */
int plat_at_fork_child(void (*handler)(void));

/* Case-insensitive compares of ASCII letters, like strcasecmp/strncasecmp. */
int plat_stricmp(const char *a, const char *b);
int plat_strnicmp(const char *a, const char *b, size_t n);

/* 1 when the platform's file names are compared without regard to case
   (Windows), 0 when case matters (POSIX). */
int plat_file_names_fold_case(void);

/* Access and status of a file, as the C runtime's access/stat give them. */
int plat_readable(const char *path);          /* 1 when it can be opened for reading */
typedef struct plat_file_status {
  int64_t mtime;
  int64_t size;
} plat_file_status;
int plat_file_status_of(const char *path, plat_file_status *out);  /* 0 or -1 */

/*
** How the interpreter names its files, decided once at discovery.
**
** PLAT_PATHS_POSIX: "/" separators; a file is known by its device and inode
** numbers (every interpreter on a POSIX system, and a "libpython" build
** running on Windows).
** PLAT_PATHS_WINDOWS: drive letters, "\\" or "/" separators, case-blind
** names, identity by short (8.3) names; the native primitives below serve it.
*/
typedef enum plat_path_style { PLAT_PATHS_POSIX = 0, PLAT_PATHS_WINDOWS = 1 } plat_path_style;
plat_path_style plat_interpreter_path_style(int is_libpython);

/*
** Native (Windows) path primitives.  Narrow names are UTF-8, or the
** system's ANSI code page after plat_set_legacy_code_page(1) (interpreters
** of generation 2 hand the tracer ANSI names).  Names longer than
** PLAT_PATH_MAX characters fail.  On POSIX systems every one of them fails:
** no interpreter there takes the Windows path style.
**
** plat_full_path_name: the absolute name (GetFullPathNameW) into buf; 0, or
** -1 on failure or when it does not fit.
** plat_short_path_name: the lower-cased short (8.3) name of an existing
** file (GetShortPathNameW); 0, -1 on failure, PLAT_NO_SHORT_NAMES when the
** volume keeps no short names.
** plat_path_component_name: the last component of `prefix` as the file
** system spells it (FindFirstFileW on "\\?\" + prefix): its long name, or
** with short_name set its 8.3 name when it has one; 0 or -1.
** plat_names_equal_folded: 1 when two names are equal without regard to
** case, compared as the system compares wide characters.
*/
#define PLAT_PATH_MAX 32000
#define PLAT_NO_SHORT_NAMES (-2)
void plat_set_legacy_code_page(int legacy);
int plat_full_path_name(const char *name, char *buf, size_t size);
int plat_short_path_name(const char *path, char *buf, size_t size);
int plat_path_component_name(const char *prefix, int short_name, char *buf, size_t size);
int plat_names_equal_folded(const char *a, const char *b);

/*
** Facts about the account that runs the process, from the operating system
** rather than from environment variables the program may have changed.  Both
** write UTF-8 text into buf and return 0, or -1 when there is no answer or it
** does not fit in `size` bytes with its terminator.
**
** plat_user_name: the name of the effective user.
** plat_user_app_data_path: that user's folder for application data (on POSIX
** systems the account's home directory joined with ".config"); -1 as well
** when the folder does not exist.
*/
/* The process environment's value of `name` at the time of the call, or
   null when it is not set (or, on Windows, longer than 1023 characters).
   The text may live in a buffer that the next call reuses. */
const char *plat_getenv(const char *name);

int plat_user_name(char *buf, size_t size);
int plat_user_app_data_path(char *buf, size_t size);

/*
** Pure name tests shared by every implementation (plat_names.cpp).
**
** plat_windows_python_dll_name: 1 when a Windows module base name has the
** shape of an interpreter DLL ("python27.dll", "python39_d.dll",
** "libpython2.7.dll"), 0 otherwise.  *is_libpython is set to 1 for the
** "libpython" shape.  Letters compare without regard to case.
**
** plat_posix_python_lib_name: 1 when the base name of a shared object
** begins with "libpython".
*/
int plat_windows_python_dll_name(const char *base_name, int *is_libpython);
int plat_posix_python_lib_name(const char *base_name);


#ifdef __cplusplus
}
#endif

#endif /* HOOKTRACER_PLAT_H */
