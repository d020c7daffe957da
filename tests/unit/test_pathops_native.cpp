// The Windows path rules over a small fake file system, so that they are
// checked on every host; the same rules over the real system calls are
// checked under Wine (tests/win).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "breakpoints/pathops.h"

namespace {

// Files and folders that exist, by long and short name, and the working
// directory the fake resolves relative names in.
struct FakeEntry {
  const char *long_name;
  const char *short_name;
};
const FakeEntry kFiles[] = {
  {"D:\\Dir", "D:\\Dir"},
  {"D:\\Dir\\File.py", "D:\\Dir\\File.py"},
  {"D:\\Dir\\mod.py", "D:\\Dir\\mod.py"},
  {"D:\\Dir\\mod.pyc", "D:\\Dir\\mod.pyc"},
  {"D:\\Program Files", "D:\\PROGRA~1"},
  {"D:\\Program Files\\x.py", "D:\\PROGRA~1\\x.py"},
  {"D:\\Work", "D:\\Work"},
};
bool no_short_names = false;
int short_calls = 0;

std::string lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// The entry a name denotes, by its long or short spelling without regard
// to case.
const FakeEntry *find(const std::string &name) {
  for (const FakeEntry &e : kFiles)
    if (lower(name) == lower(e.long_name) || lower(name) == lower(e.short_name)) return &e;
  return nullptr;
}

int put(const std::string &text, char *buf, size_t size) {
  if (text.size() + 1 > size) return -1;
  memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

// GetFullPathNameW's part: "/" to "\", relative names in D:\Work, ".."
// taking the part before it.  Existence is not its business.
int fake_full(const char *name, char *buf, size_t size) {
  std::string in = name;
  if (in.size() > PATH_MAX_CHARS) return -1;
  for (char &c : in)
    if (c == '/') c = '\\';
  if (in.compare(0, 2, "\\\\") == 0) return put(in, buf, size);  // a network name
  if (in.size() < 2 || in[1] != ':') in = "D:\\Work\\" + in;
  std::vector<std::string> parts;
  size_t start = 3;
  while (start <= in.size()) {
    size_t end = in.find('\\', start);
    if (end == std::string::npos) end = in.size();
    std::string part = in.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = in.substr(0, 2);
  for (const std::string &p : parts) out += "\\" + p;
  return put(parts.empty() ? out + "\\" : out, buf, size);
}

std::string last_part(const char *name) {
  const char *slash = strrchr(name, '\\');
  return slash ? slash + 1 : name;
}

int fake_short(const char *path, char *buf, size_t size) {
  short_calls++;
  if (no_short_names) return PLAT_NO_SHORT_NAMES;
  const FakeEntry *e = find(path);
  return e ? put(lower(e->short_name), buf, size) : -1;
}

int fake_component(const char *prefix, int short_name, char *buf, size_t size) {
  const FakeEntry *e = find(prefix);
  if (!e) return -1;
  return put(last_part(short_name ? e->short_name : e->long_name), buf, size);
}

int fake_equal(const char *a, const char *b) { return lower(a) == lower(b); }

const native_path_calls kFake = {fake_full, fake_short, fake_component, fake_equal};

int64_t now = 1000;
int64_t clock_now() { return now; }

class NativePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    no_short_names = false;
    short_calls = 0;
    now = 1000;
    ops_ = create_file_ops_data_detached(clock_now, &kFake);
    ASSERT_NE(nullptr, ops_);
  }
  void TearDown() override { free_file_ops_data_detached(ops_); }
  bool same(const char *a, const char *b) { return is_same_file(ops_, a, b) == 1; }
  std::string full(const char *name) {
    const char *r = _win32_fullpath(ops_, name);
    return r ? r : "(null)";
  }
  file_ops_data *ops_ = nullptr;
};

TEST_F(NativePaths, SpellingsOfOneFileAreTheSameFile) {
  EXPECT_TRUE(same("D:\\Dir\\File.py", "d:/dir/file.py"));
  EXPECT_TRUE(same("D:\\PROGRA~1\\x.py", "D:\\Program Files\\x.py"));
  EXPECT_TRUE(same("..\\Dir\\.\\File.py", "D:\\Dir\\File.py"));   // relative to D:\Work
  EXPECT_TRUE(same("D:\\Dir\\mod.pyc", "D:\\Dir\\mod.py"));       // the compiled twin
  EXPECT_FALSE(same("D:\\Dir\\File.py", "D:\\Dir\\mod.py"));
  EXPECT_FALSE(same("D:\\Dir\\mod.pyc", "D:\\Dir\\mod.pyo"));  // only ".pyc" counts as its source
  // Names equal without regard to case need no look-up at all.
  EXPECT_TRUE(same("X:\\Nowhere\\A.py", "x:\\nowhere\\a.PY"));
}

TEST_F(NativePaths, FullNamesAreLongAndCaseCorrect) {
  EXPECT_EQ("d:\\Dir\\File.py", full("d:/dir/FILE.PY"));  // the drive as given
  EXPECT_EQ("D:\\Program Files\\x.py", full("D:\\PROGRA~1\\x.py"));
  EXPECT_EQ("D:\\Dir\\File.py", full("..\\dir\\file.py"));
  EXPECT_EQ("D:\\", full("D:\\"));
  // Neither a missing file nor a network name can be rebuilt from its
  // parts: the full name is the system's.
  EXPECT_EQ("D:\\Dir\\New.py", full("D:/Dir/New.py"));
  EXPECT_EQ("\\\\server\\share\\a.py", full("\\\\server\\share\\a.py"));
  // One cached answer per name: the same pointer every time.
  EXPECT_EQ(_win32_fullpath(ops_, "d:/dir/file.py"), _win32_fullpath(ops_, "d:/dir/file.py"));
}

TEST_F(NativePaths, MissingFileIsNotAskedAgainForThreeSeconds) {
  EXPECT_FALSE(same("D:\\Dir\\Gone.py", "D:\\Dir\\File.py"));
  int asked = short_calls;
  EXPECT_GT(asked, 0);
  now = 1002;
  EXPECT_FALSE(same("D:\\Dir\\Gone.py", "D:\\Dir\\File.py"));
  EXPECT_EQ(asked, short_calls);
  now = 1003;
  EXPECT_FALSE(same("D:\\Dir\\Gone.py", "D:\\Dir\\File.py"));
  EXPECT_GT(short_calls, asked);
}

TEST_F(NativePaths, VolumeWithoutShortNamesComparesLongNames) {
  no_short_names = true;
  EXPECT_TRUE(same("D:\\Dir\\File.py", "d:/dir/file.py"));
  EXPECT_TRUE(same("D:\\Program Files\\x.py", "d:\\program files\\X.PY"));
  EXPECT_FALSE(same("D:\\Dir\\Gone.py", "d:/dir/gone.py"));
}

}  // namespace
