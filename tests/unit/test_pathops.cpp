// Path canonicalisation and code object file names: the parts that stand
// without an interpreter.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "breakpoints/conames.h"
#include "breakpoints/pathops.h"

namespace {

// Converts the malloc'd result to a string, "(null)" when the join is refused, and frees it so
// each check needs no cleanup.
std::string joined(const char *cwd, const char *name) {
  char *r = posix_join_normalise(cwd, name);
  std::string s = r ? r : "(null)";
  free(r);
  return s;
}

// ---- POSIX path normalisation --------------------------------------------

TEST(PathNormalise, RelativeNamesJoinTheWorkingDirectory) {
  // "." parts are dropped, ".." removes the part before it, repeated slashes collapse and a
  // trailing slash goes, in the working directory as well as the name.
  EXPECT_EQ("/w/a/c.py", joined("/w", "a/./b/../c.py"));
  EXPECT_EQ("/w/x.py", joined("/w/", "x.py"));
  EXPECT_EQ("/w/a/b", joined("/w", "a//b"));
  EXPECT_EQ("/w/a", joined("/w", "a/"));
  EXPECT_EQ("/w/a/b", joined("/w//a/", "./b/."));
  // Two ".." climb from /w/v to the root before x is added.
  EXPECT_EQ("/x", joined("/w/v", "../../x"));
}

TEST(PathNormalise, AbsoluteNamesAreTakenAsGiven) {
  // An absolute name comes back unchanged, its "." and ".." parts kept; only names joined onto the
  // working directory are normalised.
  EXPECT_EQ("/abs/./x/../y", joined("/w", "/abs/./x/../y"));
  EXPECT_EQ("/", joined("/w", "/"));
}

// A ".." at the root leaves the path at the root instead of failing.
TEST(PathNormalise, RootIsNeverClimbedOut) {
  EXPECT_EQ("/", joined("/w", "../../.."));
  EXPECT_EQ("/", joined("/", "."));
  EXPECT_EQ("/a", joined("/", "../a"));
}

// An empty or null working directory gives a relative result, and a leading ".." with nothing
// before it is dropped.
TEST(PathNormalise, EmptyWorkingDirectory) {
  EXPECT_EQ("a/b", joined("", "a/b"));
  EXPECT_EQ("a", joined("", "../a"));
  EXPECT_EQ("a/b", joined(0, "a/./b"));
}

TEST(PathNormalise, LengthLimit) {
  std::string cwd = "/" + std::string(PATH_MAX_CHARS - 10, 'd');  // 31991 characters
  std::string fits(8, 'n');                                          // + "/" = 32000
  std::string too_long(9, 'n');
  // A result of exactly PATH_MAX_CHARS characters is accepted; one character more makes the join
  // return null.
  EXPECT_EQ(static_cast<size_t>(PATH_MAX_CHARS), joined(cwd.c_str(), fits.c_str()).size());
  EXPECT_EQ("(null)", joined(cwd.c_str(), too_long.c_str()));
  // The limit holds for absolute names too, though they are not joined, and a null name is
  // refused.
  std::string abs_too_long = "/" + std::string(PATH_MAX_CHARS, 'a');
  EXPECT_EQ("(null)", joined("/w", abs_too_long.c_str()));
  EXPECT_EQ("(null)", joined("/w", 0));
}

TEST(PathNormalise, JoinAloneKeepsEveryPart) {
  // The plain join only concatenates, adding a slash unless the directory is empty or already ends
  // in one.
  char *r = posix_join("/w", "./a/../b");
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("/w/./a/../b", r);
  free(r);
  r = posix_join("/w/", "x");
  EXPECT_STREQ("/w/x", r);
  free(r);
  r = posix_join("", "x");
  EXPECT_STREQ("x", r);
  free(r);
}

// ---- Compiled-file names -------------------------------------------------

TEST(PathCompiledTwin, OneCompiledLetterAdded) {
  // A twin is the source name plus exactly one lowercase 'c' or 'o' after ".py".
  EXPECT_TRUE(is_compiled_twin("/w/a.py", "/w/a.pyc"));
  EXPECT_TRUE(is_compiled_twin("/w/a.py", "/w/a.pyo"));
}

TEST(PathCompiledTwin, PrefixesAreNotTwins) {
  // Order matters: the source name must come first, and anything other than that single letter,
  // including an uppercase one or no letter at all, is refused.
  EXPECT_FALSE(is_compiled_twin("/w/a", "/w/a.py"));
  EXPECT_FALSE(is_compiled_twin("/w/a.py", "/w/a.py.orig"));
  EXPECT_FALSE(is_compiled_twin("/w/a.py", "/w/a.pyx"));
  EXPECT_FALSE(is_compiled_twin("/w/a.py", "/w/a.pyC"));  // case matters on POSIX
  EXPECT_FALSE(is_compiled_twin("/w/a.py", "/w/a.py"));
  EXPECT_FALSE(is_compiled_twin("/w/b.py", "/w/a.pyc"));
  EXPECT_FALSE(is_compiled_twin("/w/a.pyc", "/w/a.py"));
  EXPECT_FALSE(is_compiled_twin("", "c"));
  EXPECT_FALSE(is_compiled_twin(0, "c"));
  EXPECT_FALSE(is_compiled_twin("a", 0));
}

// A final ".pyc" or ".pyo" in any case loses its last letter in place, and the case of what
// remains is kept.
TEST(PathStripCompiledSuffix, ReducesToPy) {
  char a[] = "mod.PYO";
  strip_compiled_suffix(a);
  EXPECT_STREQ("mod.PY", a);
  char b[] = "/w/a.pyc";
  strip_compiled_suffix(b);
  EXPECT_STREQ("/w/a.py", b);
  char c[] = ".pyc";
  strip_compiled_suffix(c);
  EXPECT_STREQ(".py", c);
}

TEST(PathStripCompiledSuffix, LeavesOthersAlone) {
  // Names without the dot, with a letter after the suffix, or with another suffix are left
  // untouched.
  for (const char *name : {"x.py", "pyc", "a.pycx", "a.pyd", "", "a.pc"}) {
    char buf[16];
    strcpy(buf, name);
    strip_compiled_suffix(buf);
    EXPECT_STREQ(name, buf);
  }
}

// ---- The missing-file cache ----------------------------------------------

int64_t fake_now;
// The cache reads time only through this clock, so each test sets fake_now to move time.
int64_t fake_clock(void) { return fake_now; }

// An entry marked at 1000 still counts at 1002 but not at 1003, and the lookup that finds it stale
// also removes it from the table.
TEST(PathMissingCache, MissingForLessThanThreeSeconds) {
  file_ops_data *ops = create_file_ops_data_detached(fake_clock, nullptr);
  ASSERT_NE(nullptr, ops);
  fake_now = 1000;
  mark_missing(ops, "/gone.py");
  EXPECT_TRUE(is_missing(ops, "/gone.py"));
  EXPECT_FALSE(is_missing(ops, "/other.py"));
  fake_now = 1002;
  EXPECT_TRUE(is_missing(ops, "/gone.py"));
  EXPECT_EQ(1, ops->missing_cache.entry_count);
  fake_now = 1003;
  EXPECT_FALSE(is_missing(ops, "/gone.py"));
  EXPECT_EQ(0, ops->missing_cache.entry_count);  // the stale entry is freed
  EXPECT_FALSE(is_missing(ops, "/gone.py"));
  free_file_ops_data_detached(ops);
}

// Marking a name again updates its one entry's time, so it lasts until 54 instead of running out
// at 53.
TEST(PathMissingCache, MarkingAgainRestartsTheClock) {
  file_ops_data *ops = create_file_ops_data_detached(fake_clock, nullptr);
  ASSERT_NE(nullptr, ops);
  fake_now = 50;
  mark_missing(ops, "x");
  fake_now = 52;
  mark_missing(ops, "x");
  EXPECT_EQ(1, ops->missing_cache.entry_count);
  fake_now = 54;
  EXPECT_TRUE(is_missing(ops, "x"));
  fake_now = 55;
  EXPECT_FALSE(is_missing(ops, "x"));
  free_file_ops_data_detached(ops);
}

// A clock two units behind the mark still finds the name missing, but ten units behind does not,
// so a mark stamped ahead of the clock cannot stay forever.
TEST(PathMissingCache, ClockGoingBackDoesNotPinAnEntry) {
  file_ops_data *ops = create_file_ops_data_detached(fake_clock, nullptr);
  ASSERT_NE(nullptr, ops);
  fake_now = 500;
  mark_missing(ops, "x");
  fake_now = 498;
  EXPECT_TRUE(is_missing(ops, "x"));
  fake_now = 490;
  EXPECT_FALSE(is_missing(ops, "x"));
  free_file_ops_data_detached(ops);
}

// ---- Code object file names: name tests ----------------------------------

TEST(CodeFileNames, PseudoNames) {
  // A pseudo name needs at least two characters, the first '<' and the last '>'.
  EXPECT_TRUE(is_pseudo_name("<string>"));
  EXPECT_TRUE(is_pseudo_name("<>"));
  EXPECT_FALSE(is_pseudo_name("<"));
  EXPECT_FALSE(is_pseudo_name(">"));
  EXPECT_FALSE(is_pseudo_name("<string"));
  EXPECT_FALSE(is_pseudo_name("x>"));
  EXPECT_FALSE(is_pseudo_name(""));
  EXPECT_FALSE(is_pseudo_name(0));
}

TEST(CodeFileNames, Prefixes) {
  // Only the frozen importlib modules match, not every frozen name.
  EXPECT_TRUE(is_frozen_importlib_name("<frozen importlib._bootstrap>"));
  EXPECT_TRUE(is_frozen_importlib_name("<frozen importlib._bootstrap_external>"));
  EXPECT_FALSE(is_frozen_importlib_name("<frozen zipimport>"));
  EXPECT_FALSE(is_frozen_importlib_name(0));
  // The shell URL prefix is case-sensitive and must include the full "://".
  EXPECT_TRUE(is_shell_url("x-zibbide-python-shell://12"));
  EXPECT_FALSE(is_shell_url("X-ZIBBIDE-PYTHON-SHELL://12"));
  EXPECT_FALSE(is_shell_url("x-zibbide-python-shell:/"));
  EXPECT_FALSE(is_shell_url(0));
  // Notebook cell names need the whole prefix and a closing '>'.
  EXPECT_TRUE(is_ipython_input_name("<ipython-input-3-0a5f1e>"));
  EXPECT_TRUE(is_ipython_input_name("<ipython-input-3>"));
  EXPECT_FALSE(is_ipython_input_name("<ipython-input-3-0a5f1e"));
  EXPECT_FALSE(is_ipython_input_name("<ipython-inpu>"));
  EXPECT_FALSE(is_ipython_input_name(0));
}

// With folding, case is ignored and either name may carry the extra compiled letter; the
// two-character name does not match itself.
TEST(CodeFileNames, SameSourceNameFoldingCase) {
  EXPECT_TRUE(same_source_name("mod.py", "MOD.PYC", 1));
  EXPECT_TRUE(same_source_name("mod.py", "mod.pyo", 1));
  EXPECT_TRUE(same_source_name("MOD.PYC", "mod.py", 1));
  EXPECT_FALSE(same_source_name("mod.py", "mod.pyx", 1));
  EXPECT_FALSE(same_source_name("mod.py", "mod.pycx", 1));
  EXPECT_FALSE(same_source_name("ab", "ab", 1));
  EXPECT_FALSE(same_source_name(0, "mod.py", 1));
}

TEST(CodeFileNames, SameSourceNameKeepingCase) {
  EXPECT_TRUE(same_source_name("mod.py", "mod.pyc", 0));
  EXPECT_TRUE(same_source_name("mod.pyo", "mod.py", 0));
  // Without folding the stem must match exactly, yet the extra letter may be in either case.
  EXPECT_TRUE(same_source_name("mod.py", "mod.pyC", 0));  // the extra letter in either case
  EXPECT_TRUE(same_source_name("abc", "abc", 0));
  EXPECT_FALSE(same_source_name("mod.py", "MOD.PYC", 0));
  EXPECT_FALSE(same_source_name("mod.py", "Mod.py", 0));
  EXPECT_FALSE(same_source_name("mod.py", "mod.pyx", 0));
  EXPECT_FALSE(same_source_name("mod.py", "mod.pycx", 0));
  EXPECT_FALSE(same_source_name("ab", "ab", 0));
  EXPECT_FALSE(same_source_name("mod.py", 0, 0));
}

// Both '/' and '\\' separate parts; a separator at the very end is not counted, so "a/b/" gives
// "b/" and "/" gives itself.
TEST(CodeFileNames, BaseName) {
  EXPECT_STREQ("c.py", base_name("/a/b/c.py"));
  EXPECT_STREQ("y.py", base_name("C:\\x\\y.py"));
  EXPECT_STREQ("m.pyc", base_name("D:/new\\pkg/m.pyc"));
  EXPECT_STREQ("b/", base_name("a/b/"));
  EXPECT_STREQ("plain", base_name("plain"));
  EXPECT_STREQ("/", base_name("/"));
  EXPECT_STREQ("", base_name(""));
}

std::string shortened(const char *name) {
  char *r = shorten_ipython_name(name);
  std::string s = r ? r : "(null)";
  free(r);
  return s;
}

// The digits after "<ipython-input-" are kept and the rest up to '>' is dropped; a name with no
// '>' or another prefix comes back as it is, in a new block.
TEST(CodeFileNames, ShortenNotebookCellName) {
  EXPECT_EQ("<ipython-input-12>", shortened("<ipython-input-12-0a5f1e>"));
  EXPECT_EQ("<ipython-input-12>", shortened("<ipython-input-12>"));
  EXPECT_EQ("<ipython-input->", shortened("<ipython-input-x9>"));
  EXPECT_EQ("<ipython-input-7", shortened("<ipython-input-7"));  // only a number, no '>'
  EXPECT_EQ("<ipy>", shortened("<ipy>"));
  EXPECT_EQ("(null)", shortened(0));
}

// ---- Code object file names: module file or code file ---------------------

int test_readable(const char *path) { return access(path, R_OK) == 0; }

// Only modification time and size are filled; -1 tells the caller that stat failed.
int test_status_of(const char *path, plat_file_status *out) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  out->mtime = static_cast<int64_t>(st.st_mtime);
  out->size = static_cast<int64_t>(st.st_size);
  return 0;
}

// A first field of 0 means names are compared without folding case, as CaseFoldingIsTheProbes
// shows by setting it to 1.
const path_probe posix_probe = {0, test_readable, test_status_of};

class CodePreferModuleFile : public ::testing::Test {
 protected:
  // A directory of this process's own (std::filesystem: the test runs on
  // Windows too).
  void SetUp() override {
    // The serial number and the process id keep each test's directory apart, and removing it first
    // clears anything left by an earlier run.
    static int serial;
    root_ = testing::TempDir() + "pathops_" + std::to_string(plat_getpid()) + "_" +
            std::to_string(serial++);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ASSERT_TRUE(std::filesystem::create_directories(root_ + "/old", ec)) << root_;
    ASSERT_TRUE(std::filesystem::create_directories(root_ + "/new", ec)) << root_;
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Access and modification times are both set to mtime so a test controls the time the comparison
  // sees.
  std::string make(const std::string &rel, const std::string &text, time_t mtime) {
    std::string path = root_ + "/" + rel;
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_NE(nullptr, f);
    // On a failed open the path is still returned; the failure is already recorded by the check
    // above.
    if (!f) return path;
    fputs(text.c_str(), f);
    fclose(f);
    struct utimbuf times = {mtime, mtime};
    EXPECT_EQ(0, utime(path.c_str(), &times));
    return path;
  }

  std::string at(const std::string &rel) { return root_ + "/" + rel; }

  int prefer(const std::string &module_file, const std::string &code_file) {
    return prefer_module_file_probed(module_file.c_str(), code_file.c_str(), &posix_probe);
  }

  std::string root_;
};

// A null module file keeps the code file, and a null code file gives the module file.
TEST_F(CodePreferModuleFile, MissingNames) {
  EXPECT_FALSE(prefer_module_file_probed(0, "/x.py", &posix_probe));
  EXPECT_TRUE(prefer_module_file_probed("/x.py", 0, &posix_probe));
  EXPECT_FALSE(prefer_module_file_probed(0, 0, &posix_probe));
}

// Frozen importlib names give the module file while shell URLs and pseudo names keep the code
// name; a notebook cell name is not special, and since no such file is readable the module file
// wins.
TEST_F(CodePreferModuleFile, SpecialCodeNames) {
  EXPECT_TRUE(prefer("/lib/importlib/_bootstrap.py", "<frozen importlib._bootstrap>"));
  EXPECT_FALSE(prefer("/w/m.py", "x-zibbide-python-shell://3"));
  EXPECT_FALSE(prefer("/w/m.py", "<string>"));
  // A notebook cell name goes on through the rules; no such file exists.
  EXPECT_TRUE(prefer("/w/m.py", "<ipython-input-3-ab>"));
}

TEST_F(CodePreferModuleFile, SameSourceNameKeepsCodeFile) {
  // The module file is the compiled twin of the code file, so the code file is kept.
  EXPECT_FALSE(prefer(at("new/m.pyc"), at("new/m.py")));
}

// A code file that cannot be read gives the module file, whether or not the module file is
// compiled.
TEST_F(CodePreferModuleFile, UnreadableCodeFileGivesModuleFile) {
  // The code file's source has moved away: it no longer exists.
  EXPECT_TRUE(prefer(at("new/m.pyc"), at("old/m.py")));
  EXPECT_TRUE(prefer(at("new/m.py"), at("old/m.py")));
}

// The code file is readable, so the module file wins only when its suffix, stripped, names a
// source beside it with the same time and size; the contents may differ.
TEST_F(CodePreferModuleFile, SameTimeAndSizeGivesModuleFile) {
  std::string code = make("old/m.py", "x = 1\n", 1500000000);
  make("new/m.py", "y = 2\n", 1500000000);
  EXPECT_TRUE(prefer(at("new/m.pyc"), code));
  EXPECT_TRUE(prefer(at("new/m.pyo"), code));
  // Stripping leaves "m.PY", which does not exist on a case-sensitive file system, so no matching
  // source is found.
  EXPECT_FALSE(prefer(at("new/m.PYO"), code));  // "m.PY" is another name on POSIX
}

// Six bytes against seven, then a one-second difference in time, each enough to keep the code
// file.
TEST_F(CodePreferModuleFile, DifferentSizeOrTimeKeepsCodeFile) {
  std::string code = make("old/m.py", "x = 1\n", 1500000000);
  make("new/m.py", "y = 22\n", 1500000000);
  EXPECT_FALSE(prefer(at("new/m.pyc"), code));
  make("new/m.py", "y = 2\n", 1500000001);
  EXPECT_FALSE(prefer(at("new/m.pyc"), code));
}

// Nothing is at new/m.py, so there is nothing to compare the code file with.
TEST_F(CodePreferModuleFile, NoSourceNextToCompiledModule) {
  std::string code = make("old/m.py", "x = 1\n", 1500000000);
  EXPECT_FALSE(prefer(at("new/m.pyc"), code));
}

TEST_F(CodePreferModuleFile, ReadableCodeFileNeedsCompiledModule) {
  std::string code = make("old/m.py", "x = 1\n", 1500000000);
  make("new/m.py", "x = 1\n", 1500000000);
  // A source module, an empty name and a compiled module with another base name all keep the
  // readable code file.
  EXPECT_FALSE(prefer(at("new/m.py"), code));  // not a compiled module
  EXPECT_FALSE(prefer("", code));
  EXPECT_FALSE(prefer(at("new/other.pyc"), code));  // base names differ
}

// The module name is one character over PATH_MAX_CHARS, so no source name is derived from it and
// the code file is kept.
TEST_F(CodePreferModuleFile, OverlongModuleFileKeepsCodeFile) {
  std::string code = make("old/m.py", "x = 1\n", 1500000000);
  std::string module_file = "/" + std::string(PATH_MAX_CHARS - 6, 'd') + "/m.pyc";
  ASSERT_EQ(static_cast<size_t>(PATH_MAX_CHARS + 1), module_file.size());
  EXPECT_FALSE(prefer(module_file, code));
}

// The probe, not the platform, decides whether names are matched folding case.
TEST_F(CodePreferModuleFile, CaseFoldingIsTheProbes) {
  std::string code = make("old/m.py", "x = 1\n", 1500000000);
  make("new/M.py", "x = 1\n", 1500000000);
  // Without folding, "M.pyc" is not the source name of "m.py".
  EXPECT_FALSE(prefer(at("new/M.pyc"), code));
  path_probe folding = {1, test_readable, test_status_of};
  EXPECT_TRUE(prefer_module_file_probed(at("new/M.pyc").c_str(), code.c_str(), &folding));
}

}  // namespace
