// The Win32 platform layer: discovery of the interpreter DLL among fake ones
// (run by discovery_probe.exe, one process per scenario), the system's error
// text, the account's name and application data folder, time, process id,
// file status, and the data model the layout tables are computed with.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "binding/xpy_layout.h"
#include "platform/plat.h"

namespace {

std::string utf8(const std::wstring &text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, 0, 0, 0, 0);
  if (n <= 0) return std::string();
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, 0, 0);
  out.resize(n - 1);
  return out;
}

std::wstring wide(const std::string &text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, 0, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
  out.resize(n - 1);
  return out;
}

// ---- Discovery of the interpreter DLL --------------------------------------

// Runs discovery_probe.exe (next to this program) with the DLL names and
// returns its output line without the line end, or a description of what
// went wrong.
std::string probe(const std::vector<const char *> &dlls) {
  wchar_t self[MAX_PATH];
  std::wstring dir(self, GetModuleFileNameW(0, self, MAX_PATH));
  dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
  std::wstring command = L"\"" + dir + L"discovery_probe.exe\"";
  for (const char *dll : dlls) command += L" " + wide(dll);

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, 0, TRUE};
  HANDLE out_read, out_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return "CreatePipe failed";
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = out_write;
  start.hStdError = out_write;
  PROCESS_INFORMATION child;
  BOOL started = CreateProcessW(0, &command[0], 0, 0, TRUE, 0, 0, 0, &start, &child);
  CloseHandle(out_write);
  if (!started) {
    CloseHandle(out_read);
    return "CreateProcessW failed";
  }
  std::string output;
  char buf[256];
  DWORD got;
  while (ReadFile(out_read, buf, sizeof buf, &got, 0) && got > 0) output.append(buf, got);
  CloseHandle(out_read);
  WaitForSingleObject(child.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (code != 0) output += " (exit code " + std::to_string(code) + ")";
  return output;
}

// Each fake DLL's Py_GetVersion() gives its own file name: the third field
// shows the symbol was looked up in the DLL found.
TEST(WinDiscovery, FirstQualifyingDllInLoadOrderWins) {
  EXPECT_EQ("python27.dll 0 python27.dll", probe({"python27.dll", "python39.dll"}));
  EXPECT_EQ("python39.dll 0 python39.dll", probe({"python39.dll", "python27.dll"}));
}

TEST(WinDiscovery, DebugBuildsAndLibpythonQualify) {
  EXPECT_EQ("python39_d.dll 0 python39_d.dll", probe({"python39_d.dll"}));
  EXPECT_EQ("Python38_D.DLL 0 Python38_D.DLL", probe({"Python38_D.DLL"}));
  EXPECT_EQ("libpython3.9.dll 1 libpython3.9.dll", probe({"libpython3.9.dll"}));
}

// Each of these comes first in load order and exports a module-creation
// entry, except python37.dll, which is named right but exports none.
TEST(WinDiscovery, PassedOverForALaterQualifyingDll) {
  for (const char *first : {"python3.dll", "libpython3x.dll", "python37.dll"}) {
    EXPECT_EQ("python39.dll 0 python39.dll", probe({first, "python39.dll"})) << first;
  }
}

TEST(WinDiscovery, NothingQualifies) {
  EXPECT_EQ("none", probe({}));
  EXPECT_EQ("none", probe({"python3.dll", "libpython3x.dll", "python37.dll"}));
}

// The built module under the Windows loader: it loads with the system's
// DLLs alone and its init finds no interpreter, or one that lacks the C API,
// without crashing: the import fails and says why.
TEST(WinModule, InitWithoutAWorkingInterpreterFailsCleanly) {
  EXPECT_EQ("init: null", probe({"--import"}));
  std::string out = probe({"--import", "python39.dll"});
  EXPECT_NE(std::string::npos, out.find("The interpreter lacks C-API entries the tracer needs: ")) << out;
  EXPECT_NE(std::string::npos, out.find("PySys_GetObject")) << out;
  EXPECT_EQ(out.size() - 10, out.rfind("init: null")) << out;
}

// ---- Error text --------------------------------------------------------------

std::string last_error_text(DWORD code, size_t size = 512) {
  std::vector<char> buf(size, 'x');
  SetLastError(code);
  plat_last_error_text(buf.data(), buf.size());
  return std::string(buf.data());
}

TEST(WinErrorText, SystemMessageIsTrimmed) {
  std::string text = last_error_text(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  unsigned char last = static_cast<unsigned char>(text.back());
  EXPECT_FALSE(last <= ' ' || last == 0x7f || last >= 0x80 || last == '.') << "[" << text << "]";
  // A buffer too small for the text holds its beginning, terminated.
  EXPECT_EQ(text.substr(0, 5), last_error_text(ERROR_FILE_NOT_FOUND, 6));
}

TEST(WinErrorText, UnknownCodeGivesTheNumber) {
  EXPECT_EQ("Windows Error 0x2FFFFFFF", last_error_text(0x2FFFFFFF));
}

// ---- The account --------------------------------------------------------------

TEST(WinAccount, UserNameIsTheSystems) {
  wchar_t name[256];
  DWORD size = 256;
  ASSERT_TRUE(GetUserNameW(name, &size));
  std::string expected = utf8(name);
  ASSERT_FALSE(expected.empty());
  std::vector<char> buf(expected.size() + 1);
  ASSERT_EQ(0, plat_user_name(buf.data(), buf.size()));
  EXPECT_EQ(expected, buf.data());
  EXPECT_EQ(-1, plat_user_name(buf.data(), expected.size()));  // no room for the terminator
}

TEST(WinAccount, AppDataFolderIsTheSystemsAndExists) {
  wchar_t folder[MAX_PATH];
  ASSERT_EQ(S_OK, SHGetFolderPathW(0, CSIDL_APPDATA, 0, 0, folder));
  std::string expected = utf8(folder);
  std::vector<char> buf(expected.size() + 1);
  ASSERT_EQ(0, plat_user_app_data_path(buf.data(), buf.size()));
  EXPECT_EQ(expected, buf.data());
  DWORD attributes = GetFileAttributesW(wide(buf.data()).c_str());
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(-1, plat_user_app_data_path(buf.data(), expected.size()));
}

// ---- Clock, process, files -------------------------------------------------------

TEST(WinProcess, ClockAndProcessId) {
  EXPECT_NEAR(static_cast<double>(_time64(0)), static_cast<double>(plat_time_seconds()), 2.0);
  EXPECT_EQ(static_cast<long>(GetCurrentProcessId()), plat_getpid());
  EXPECT_EQ(1, plat_file_names_fold_case());
}

// What the interpreter's own C runtime sets reaches the system's block, not
// the copy this module's runtime took at start.
TEST(WinProcess, EnvironmentIsTheProcesss) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"HOOKTRACER_WIN_TEST", L"caf\u00e9"));
  const char *value = plat_getenv("HOOKTRACER_WIN_TEST");
  ASSERT_NE(nullptr, value);
  EXPECT_STREQ("caf\xc3\xa9", value);
  ASSERT_TRUE(SetEnvironmentVariableW(L"HOOKTRACER_WIN_TEST", nullptr));
  EXPECT_EQ(nullptr, plat_getenv("HOOKTRACER_WIN_TEST"));
}

TEST(WinProcess, ObjectPathOfThisProgram) {
  const char *path = plat_object_path(reinterpret_cast<const void *>(&utf8));
  ASSERT_NE(nullptr, path);
  std::string name(path);
  std::string tail = "win_unit_tests.exe";
  ASSERT_GE(name.size(), tail.size());
  EXPECT_EQ(0, plat_stricmp(tail.c_str(), name.c_str() + name.size() - tail.size())) << name;
}

TEST(WinFiles, ReadableAndStatus) {
  wchar_t dir[MAX_PATH], file[MAX_PATH];
  ASSERT_NE(0u, GetTempPathW(MAX_PATH, dir));
  ASSERT_NE(0u, GetTempFileNameW(dir, L"htw", 0, file));
  std::string path = utf8(file);
  FILE *f = _wfopen(file, L"wb");
  ASSERT_NE(nullptr, f);
  fputs("twelve bytes", f);
  fclose(f);
  // An mtime far from now, so that it cannot be taken from the clock.
  HANDLE h = CreateFileW(file, FILE_WRITE_ATTRIBUTES, 0, 0, OPEN_EXISTING, 0, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ULONGLONG ticks = (1500000000ULL + 11644473600ULL) * 10000000ULL;  // 2017-07-14, UTC
  FILETIME when = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, 0, 0, &when));
  CloseHandle(h);

  EXPECT_EQ(1, plat_readable(path.c_str()));
  plat_file_status status = {-1, -1};
  ASSERT_EQ(0, plat_file_status_of(path.c_str(), &status));
  EXPECT_EQ(12, status.size);
  EXPECT_EQ(1500000000, status.mtime);

  ASSERT_TRUE(DeleteFileW(file));
  EXPECT_EQ(0, plat_readable(path.c_str()));
  EXPECT_EQ(-1, plat_file_status_of(path.c_str(), &status));
}

// ---- The data model ----------------------------------------------------------------

// The portable layout tests relate the two data models to each other; here,
// that the running system is the Windows one and that the offsets computed
// with it for each served version are the figures of the Windows tables.
TEST(WinDataModel, NativeModelIsLlp64) {
  const plat_data_model *dm = plat_native_data_model();
  EXPECT_EQ(&plat_data_model_llp64_windows, dm);
  EXPECT_EQ(static_cast<int>(sizeof(long)), dm->c_long_size);
  EXPECT_EQ(4, dm->c_long_size);
  EXPECT_EQ(1, dm->is_windows);
  EXPECT_EQ(0, dm->has_dlopen);
}

struct WindowsOffsets {
  int major, minor;
  int64_t interp, frame, tracing, use_tracing, c_traceobj, thread_id;
  int64_t f_back, f_globals, f_locals, f_trace, f_iblock, eval_frame;
};

TEST(WinDataModel, ServedVersionsGetTheWindowsTableOffsets) {
  static const WindowsOffsets table[] = {
      {2, 7, 8, 16, 28, 32, 64, 144, 24, 48, 56, 80, 128, -1},
      {3, 6, 16, 24, 40, 44, 72, 152, 24, 48, 56, 80, 128, 104},
      {3, 7, 16, 24, 44, 48, 80, 176, 24, 48, 56, 80, 112, 440},
      {3, 8, 16, 24, 44, 48, 80, 176, 24, 48, 56, 80, 112, 552},
      {3, 9, 16, 24, 44, 48, 80, 176, 24, 48, 56, 80, 112, -1},
  };
  for (const WindowsOffsets &w : table) {
    SCOPED_TRACE(testing::Message() << w.major << "." << w.minor);
    xpy_offsets o;
    ASSERT_EQ(0, xpy_compute_offsets(w.major, w.minor, 0, plat_native_data_model(), &o, nullptr));
    EXPECT_EQ(w.interp, o.tstate_interp);
    EXPECT_EQ(w.frame, o.tstate_frame);
    EXPECT_EQ(w.tracing, o.tstate_tracing);
    EXPECT_EQ(w.use_tracing, o.tstate_use_tracing);
    EXPECT_EQ(w.c_traceobj, o.tstate_c_traceobj);
    EXPECT_EQ(w.thread_id, o.tstate_thread_id);
    EXPECT_EQ(w.f_back, o.frame_f_back);
    EXPECT_EQ(w.f_globals, o.frame_f_globals);
    EXPECT_EQ(w.f_locals, o.frame_f_locals);
    EXPECT_EQ(w.f_trace, o.frame_f_trace);
    EXPECT_EQ(w.f_iblock, o.frame_f_iblock);
    EXPECT_EQ(w.eval_frame, o.interp_eval_frame);
    EXPECT_EQ(40, o.moddef_m_name);
    EXPECT_EQ(64, o.moddef_m_methods);
    // The thread id is a C long: 4 bytes here.
    xpy_layout_env env = {8, *plat_native_data_model()};
    EXPECT_EQ(4, xpy_field_size("thread_id", xpy_thread_state_layout(w.major, w.minor), &env));
  }
}

}  // namespace
