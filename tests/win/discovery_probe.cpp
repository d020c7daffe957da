/*
** discovery_probe.exe NAME...: loads the named DLLs from its own directory in
** the order given, then asks the platform layer for the loaded interpreter
** and prints one line:
**   <found DLL's file name> <is_libpython> <its Py_GetVersion() text>
** or "none".  A DLL that will not load prints "cannot load NAME" and exits 2.
** With --import first, it then loads hooktracer_x64.pyd from its directory
** as an interpreter would and calls its init entry instead, printing
** "init: null" or "init: module" after whatever the init wrote.
** A found DLL stays loaded for the life of the process, so each discovery
** scenario of test_win_platform.cpp runs in a probe of its own.
*/
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

#include "platform/plat.h"

namespace {

std::string utf8(const wchar_t *text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, 0, 0, 0, 0);
  if (n <= 0) return std::string();
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, 0, 0);
  out.resize(n - 1);
  return out;
}

/* The directory of this executable, ending in a backslash. */
std::wstring own_directory() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(0, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

/* The module's init, as an interpreter's import calls it. */
int import_module(const std::wstring &dir) {
  HMODULE pyd = LoadLibraryW((dir + L"hooktracer_x64.pyd").c_str());
  if (!pyd) {
    printf("cannot load hooktracer_x64.pyd (error %lu)\n", (unsigned long)GetLastError());
    return 2;
  }
  typedef void *(*init_fn)(void);
  init_fn init = (init_fn)(void *)GetProcAddress(pyd, "PyInit_hooktracer_x64");
  if (!init || !GetProcAddress(pyd, "inithooktracer_x64")) {
    printf("no init entries\n");
    return 2;
  }
  void *module = init();
  fflush(stderr);
  printf("init: %s\n", module ? "module" : "null");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  std::wstring dir = own_directory();
  int import = argc > 1 && wcscmp(argv[1], L"--import") == 0;
  for (int i = 1 + import; i < argc; i++) {
    if (!LoadLibraryW((dir + argv[i]).c_str())) {
      printf("cannot load %s\n", utf8(argv[i]).c_str());
      return 2;
    }
  }
  if (import) return import_module(dir);
  int is_libpython = -1;
  plat_module found = plat_find_loaded_python(&is_libpython);
  if (!found) {
    printf("none\n");
    return 0;
  }
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW((HMODULE)found, path, MAX_PATH);
  std::string name = utf8(std::wstring(path, n).c_str());
  name = name.substr(name.find_last_of("\\/") + 1);
  typedef const char *(*version_fn)(void);
  version_fn version = (version_fn)plat_symbol(found, "Py_GetVersion");
  printf("%s %d %s\n", name.c_str(), is_libpython, version ? version() : "(no Py_GetVersion)");
  return 0;
}
