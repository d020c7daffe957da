// Recognising the interpreter library by its file name.
#include <gtest/gtest.h>

#include "platform/plat.h"

namespace {

// The flag is set to -1 first so the tests prove the call always writes it, with 0 on a refused
// name.
int windows_name(const char *name, int *libpython) {
  *libpython = -1;
  return plat_windows_python_dll_name(name, libpython);
}

// Names of the two-digit "python" form report 0 in the flag and "libpython" names with a major, a
// dot and a minor report 1; both forms are matched in any case.
TEST(WindowsDllName, Qualifies) {
  int lib;
  for (const char *name : {"python27.dll", "python39.dll", "python39_d.dll", "Python39_D.DLL",
                           "PYTHON24.DLL"}) {
    EXPECT_EQ(1, windows_name(name, &lib)) << name;
    EXPECT_EQ(0, lib) << name;
  }
  for (const char *name : {"libpython2.7.dll", "libpython3.9.dll", "LIBPYTHON3.9.DLL",
                           "libpython3.9-x.dll", "libpython3.9m.dll"}) {
    EXPECT_EQ(1, windows_name(name, &lib)) << name;
    EXPECT_EQ(1, lib) << name;
  }
}

// Each refused name must also leave the flag at 0.
TEST(WindowsDllName, Refused) {
  int lib;
  for (const char *name : {
           "python3.dll",      // the stable-ABI forwarder: too short, no 2nd digit
           "python310.dll",    // three digits
           "python39.exe", "python39.dll.bak", "python39_x.dll", "pythonXY.dll",
           "libpython3x.dll",  // too short, no "." after the major digit
           "libpython.3.dll", "kernel32.dll", ".dll", "", "dll", "python2.dll"}) {
    EXPECT_EQ(0, windows_name(name, &lib)) << name;
    EXPECT_EQ(0, lib) << name;
  }
}

// Only the lowercase "libpython" prefix qualifies, and a name shorter than that prefix is refused.
TEST(PosixLibName, PrefixIsCaseSensitive) {
  EXPECT_TRUE(plat_posix_python_lib_name("libpython3.9.so.1.0"));
  EXPECT_TRUE(plat_posix_python_lib_name("libpython2.7.so"));
  EXPECT_FALSE(plat_posix_python_lib_name("LibPython3.9.so"));
  EXPECT_FALSE(plat_posix_python_lib_name("python3.9"));
  EXPECT_FALSE(plat_posix_python_lib_name("libpytho"));
}

TEST(CaseInsensitiveCompare, AsciiLetters) {
  EXPECT_EQ(0, plat_stricmp("Python.DLL", "python.dll"));
  EXPECT_LT(plat_stricmp("abc", "abd"), 0);
  EXPECT_GT(plat_stricmp("abc", "ab"), 0);
  // At most n characters are compared: "pyth" ends inside the six and so differs, and with n of 0
  // any two strings are equal.
  EXPECT_EQ(0, plat_strnicmp("PYTHONxx", "python", 6));
  EXPECT_NE(0, plat_strnicmp("pyth", "python", 6));
  EXPECT_EQ(0, plat_strnicmp("a", "b", 0));
}

// A C long is 4 bytes on 64-bit Windows and 8 on LP64 POSIX, so the native model must agree with
// what this compiler uses.
TEST(DataModel, NativeCLongIsTheCompilers) {
  const plat_data_model *dm = plat_native_data_model();
  EXPECT_EQ((int)sizeof(long), dm->c_long_size);
}

}  // namespace
