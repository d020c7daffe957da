// The Windows path rules over the real system calls (run under Wine): full
// names, "same file" and the missing-file cache, on files made for the test
// in the temporary folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "breakpoints/pathops.h"

namespace {

// Two calls: the first asks for the length including the terminator, so the string is sized n - 1
// and the second call fills it; a failed or empty conversion (n of 0 or 1) gives an empty string
// without a second call. For L"ab", n is 3 and the result has 2 bytes.
std::string utf8(const std::wstring &w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  return s;
}

// The same two-call conversion in the other direction, from UTF-8 to wide text.
std::wstring wide(const std::string &s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
  return w;
}

std::string lower_ascii(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Gives a second spelling of a path that names the same file, for the tests that compare
// spellings.
std::string slashed(std::string s) {
  for (char &c : s)
    if (c == '\\') c = '/';
  return s;
}

// The path cache reads time only through clock_now, so a test moves this value forward instead of
// sleeping.
int64_t now = 5000;
int64_t clock_now() { return now; }

class WinPaths : public ::testing::Test {
 protected:
  // Builds a fresh tree in the temporary folder for each test and binds the path rules to the real
  // system calls rather than a fake.
  void SetUp() override {
    now = 5000;
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH + 1, tmp));
    wchar_t long_tmp[MAX_PATH + 1];
    // The temporary folder may itself be given by its short name.
    if (GetLongPathNameW(tmp, long_tmp, MAX_PATH + 1)) wcscpy(tmp, long_tmp);
    // The process id in the folder name keeps runs in separate processes from sharing a tree.
    root_ = utf8(tmp) + "hooktracer_paths_" + std::to_string(GetCurrentProcessId());
    // Clears what an earlier run with the same process id may have left, so CreateDirectoryW below
    // can succeed.
    RemoveTree(wide(root_));
    ASSERT_TRUE(CreateDirectoryW(wide(root_).c_str(), nullptr));
    Dir("Dir");
    Dir("Long Folder Name");
    File("Dir\\File.py");
    File("Dir\\mod.py");
    File("Dir\\mod.pyc");
    File("Long Folder Name\\x.py");
    ops_ = create_file_ops_data_detached(clock_now, &plat_native_path_calls);
    ASSERT_NE(nullptr, ops_);
    // Saved because a test may change the working directory, which would otherwise carry over into
    // later tests.
    GetCurrentDirectoryW(MAX_PATH + 1, saved_cwd_);
  }

  // The working directory is restored first, since a folder that is the current directory cannot
  // be removed.
  void TearDown() override {
    SetCurrentDirectoryW(saved_cwd_);
    free_file_ops_data_detached(ops_);
    RemoveTree(wide(root_));
  }

  // The "\\?\" form reaches past MAX_PATH for the deep-folder test.
  static std::wstring Literal(const std::string &path) { return L"\\\\?\\" + wide(path); }

  // Depth first, with the "\\?\" form throughout so that folders past MAX_PATH can be listed and
  // deleted; "." and ".." are skipped to keep it from recursing into itself or its parent.
  // Failures are ignored.
  static void RemoveTree(const std::wstring &dir) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((L"\\\\?\\" + dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = dir + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
        else DeleteFileW((L"\\\\?\\" + path).c_str());
      } while (FindNextFileW(h, &found));
      FindClose(h);
    }
    RemoveDirectoryW((L"\\\\?\\" + dir).c_str());
  }

  std::string At(const std::string &rel) { return root_ + "\\" + rel; }
  void Dir(const std::string &rel) {
    ASSERT_TRUE(CreateDirectoryW(Literal(At(rel)).c_str(), nullptr)) << rel;
  }
  // CREATE_ALWAYS truncates an existing file; the 6 bytes written are the size NamesBeyondAscii
  // checks.
  void File(const std::string &rel) {
    HANDLE h = CreateFileW(Literal(At(rel)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << rel;
    DWORD written;
    WriteFile(h, "x = 1\n", 6, &written, nullptr);
    CloseHandle(h);
  }
  // Only a result of 1 counts as the same file; any other result reads as different.
  bool Same(const std::string &a, const std::string &b) {
    return is_same_file(ops_, a.c_str(), b.c_str()) == 1;
  }
  // A null answer becomes "(null)" so that EXPECT_EQ can compare it as text.
  std::string Full(const std::string &name) {
    const char *r = _win32_fullpath(ops_, name.c_str());
    return r ? r : "(null)";
  }

  std::string root_;
  file_ops_data *ops_ = nullptr;
  wchar_t saved_cwd_[MAX_PATH + 1] = {0};
};

TEST_F(WinPaths, CaseAndSlashesDoNotMatter) {
  std::string file = At("Dir\\File.py");
  EXPECT_TRUE(Same(file, slashed(lower_ascii(file))));
  EXPECT_TRUE(Same(At("Dir\\mod.pyc"), At("Dir\\mod.py")));
  EXPECT_FALSE(Same(file, At("Dir\\mod.py")));
  // The full name is spelt as the file system spells it (the drive as given).
  EXPECT_EQ(file, Full(file.substr(0, 2) + slashed(lower_ascii(file.substr(2)))));
}

TEST_F(WinPaths, RelativeNamesAndDotDot) {
  // Relative names below resolve against Dir; TearDown restores the saved directory.
  ASSERT_TRUE(SetCurrentDirectoryW(wide(At("Dir")).c_str()));
  EXPECT_TRUE(Same("file.py", At("Dir\\File.py")));
  EXPECT_TRUE(Same("..\\Dir\\.\\FILE.PY", At("Dir\\File.py")));
  EXPECT_EQ(At("Long Folder Name\\x.py"), Full("../long folder name/X.py"));
}

TEST_F(WinPaths, ShortNamesWhereTheSystemHasThem) {
  std::string folder = At("Long Folder Name");
  wchar_t short_name[MAX_PATH + 1];
  DWORD n = GetShortPathNameW(wide(folder).c_str(), short_name, MAX_PATH + 1);
  // With 8.3 names off the system returns the long name unchanged, which leaves nothing to test.
  if (n == 0 || lower_ascii(utf8(short_name)) == lower_ascii(folder))
    GTEST_SKIP() << "this Wine gives no 8.3 names";
  std::string short_file = utf8(short_name) + "\\x.py";
  EXPECT_TRUE(Same(short_file, At("Long Folder Name\\x.py")));
  EXPECT_EQ(At("Long Folder Name\\x.py"), Full(short_file));
}

TEST_F(WinPaths, NetworkAndOverlongNames) {
  // A network name cannot be rebuilt from its parts: the full name is the
  // system's, and it is no file of ours.
  EXPECT_EQ("\\\\server\\share\\a.py", Full("\\\\server\\share\\a.py"));
  EXPECT_FALSE(Same("\\\\server\\share\\a.py", At("Dir\\File.py")));
  // Three characters of "C:\" plus PATH_MAX_CHARS letters plus ".py" is past the limit, so the
  // full name is null and the comparison fails.
  std::string overlong = "C:\\" + std::string(PATH_MAX_CHARS, 'a') + ".py";
  EXPECT_EQ("(null)", Full(overlong));
  EXPECT_FALSE(Same(overlong, At("Dir\\File.py")));
}

TEST_F(WinPaths, FoldersDeeperThanMaxPath) {
  std::string rel = "Dir";
  // Each step adds 19 characters, until the path is at least MAX_PATH + 40 (300) long; Dir uses
  // the "\\?\" form so each level can be made.
  while (At(rel).size() < MAX_PATH + 40) {
    rel += "\\Deeper_Folder_Name";
    Dir(rel);
  }
  File(rel + "\\Deep.py");
  std::string file = At(rel + "\\Deep.py");
  EXPECT_TRUE(Same(file, slashed(lower_ascii(file))));
  EXPECT_EQ(file, Full(slashed(file)));
}

// Both the comparison and the file calls take the name as UTF-8; the size is the 6 bytes File
// writes.
TEST_F(WinPaths, NamesBeyondAscii) {
  std::string rel = "Dir\\F\xc3\xafl\xc3\xa9.py";  // "Fïlé.py" in UTF-8
  File(rel);
  std::string file = At(rel);
  EXPECT_TRUE(Same(file, slashed(file)));
  EXPECT_TRUE(plat_readable(file.c_str()));
  plat_file_status status;
  ASSERT_EQ(0, plat_file_status_of(file.c_str(), &status));
  EXPECT_EQ(6, status.size);
}

TEST_F(WinPaths, MissingFileIsRememberedForThreeSeconds) {
  std::string late = At("Dir\\Late.py");
  EXPECT_FALSE(Same(late, At("Dir\\File.py")));
  File("Dir\\Late.py");
  // Two seconds after the first miss, inside the three, so the file made above is still reported
  // missing.
  now += 2;
  EXPECT_FALSE(Same(late, At("Dir\\File.py")));  // still remembered missing
  EXPECT_FALSE(Same(slashed(late), late));       // and so is its other spelling's full name
  // The entry from 5000 is now five seconds old and one from 5002 three, which the fake-file tests
  // show is enough to ask the system again.
  now += 3;  // each spelling's three seconds have passed
  EXPECT_TRUE(Same(slashed(late), late));
}

}  // namespace
