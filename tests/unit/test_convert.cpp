// Integer and text conversions of the binding layer.
#include <gtest/gtest.h>

#include <string>

#include "binding/xpy_convert.h"

namespace {

// Each bound is checked at its edge and one past it; truncation keeps the low 32 bits, so 1 << 32
// becomes 0 and 2147483648 wraps to the most negative int.
TEST(Convert, Int32Range) {
  EXPECT_TRUE(xpy_fits_int32(2147483647LL));
  EXPECT_FALSE(xpy_fits_int32(2147483648LL));
  EXPECT_TRUE(xpy_fits_int32(-2147483648LL));
  EXPECT_FALSE(xpy_fits_int32(-2147483649LL));
  EXPECT_EQ(-1, xpy_truncate_int32(-1));
  EXPECT_EQ(3, xpy_truncate_int32(3));
  EXPECT_EQ(0, xpy_truncate_int32(1LL << 32));
  // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int, so -2147483648
  // would not be an int expression.
  EXPECT_EQ(-2147483647 - 1, xpy_truncate_int32(2147483648LL));
}

TEST(Convert, UnicodeNames) {
  char buf[64];
  // The name is built as prefix, then "PyUnicode", then the variant, then the suffix; empty prefix
  // and variant leave just the base name and suffix.
  EXPECT_STREQ("PyUnicode_FromString", xpy_unicode_name(buf, sizeof buf, "", "", "_FromString"));
  EXPECT_STREQ("PyUnicodeUCS4_FromString",
               xpy_unicode_name(buf, sizeof buf, "", "UCS4", "_FromString"));
  EXPECT_STREQ("_PyUnicodeUCS2_AsString",
               xpy_unicode_name(buf, sizeof buf, "_", "UCS2", "_AsString"));
  char tiny[8];
  // An 8-byte buffer holds seven characters and the terminator, so the name is cut to its first
  // seven characters rather than overflowing.
  EXPECT_STREQ("_PyUnic", xpy_unicode_name(tiny, sizeof tiny, "_", "UCS2", "_AsString"));
}

TEST(Convert, MissingNameList) {
  char buf[32] = "";
  xpy_name_list_add(buf, sizeof buf, "PyA");
  xpy_name_list_add(buf, sizeof buf, "PyB");
  EXPECT_STREQ("PyA, PyB", buf);
  // A name that does not fit ends the list with "..." and every later add, even a short one, is
  // ignored.
  xpy_name_list_add(buf, sizeof buf, "PyVeryLongNameThatDoesNotFit");
  xpy_name_list_add(buf, sizeof buf, "PyC");
  EXPECT_STREQ("PyA, PyB...", buf);
  EXPECT_LT(strlen(buf), sizeof buf);

  char full[12] = "";
  // Ten characters leave one free byte of the twelve, too few for ", k".
  xpy_name_list_add(full, sizeof full, "abcdefghij");  // 10 chars, fits
  xpy_name_list_add(full, sizeof full, "k");
  // To make room for "..." the list gives up its last two characters, so the result is 11
  // characters and still leaves space for the terminator.
  EXPECT_STREQ("abcdefgh...", full);
  EXPECT_LT(strlen(full), sizeof full);
}

TEST(Convert, DisplayText) {
  EXPECT_STREQ("(NULL)", xpy_display_str(nullptr, 1));
  EXPECT_STREQ("abc", xpy_display_str("abc", 1));
  // With the flag set, any byte of 0x80 or above turns the text into a placeholder; with it clear,
  // the bytes are returned as they are.
  EXPECT_STREQ("(non-ascii string)", xpy_display_str("caf\xc3\xa9", 1));
  EXPECT_STREQ("caf\xc3\xa9", xpy_display_str("caf\xc3\xa9", 0));
  // 0x7f is the highest byte that does not count as high.
  EXPECT_TRUE(xpy_has_high_byte("\x80"));
  EXPECT_FALSE(xpy_has_high_byte("\x7f plain"));
}

}  // namespace

// A 3.11 table for: x = 1 / try: g() / except KeyError: x = 2 / return x.
// Its ranges in bytes: [8, 36), [38, 62), [66, 68).
TEST(ExceptionTable, RangesOfARealTable) {
  const unsigned char table[] = {132, 14, 19, 0, 147, 12, 34, 3, 161, 1, 34, 3};
  const long inside[] = {8, 34, 38, 60, 66};
  const long outside[] = {0, 6, 36, 62, 64, 68, 1000, -1};
  for (long at : inside) EXPECT_TRUE(xpy_exception_table_covers(table, sizeof table, at)) << at;
  for (long at : outside) EXPECT_FALSE(xpy_exception_table_covers(table, sizeof table, at)) << at;
}

TEST(ExceptionTable, LongNumbersAndTruncatedTables) {
  // start 100 units (two bytes: 64 + 36), length 2, target 0, depth 0.
  const unsigned char table[] = {0x80 | 0x40 | 1, 36, 2, 0, 0};
  EXPECT_TRUE(xpy_exception_table_covers(table, sizeof table, 200));
  EXPECT_TRUE(xpy_exception_table_covers(table, sizeof table, 203));
  EXPECT_FALSE(xpy_exception_table_covers(table, sizeof table, 204));
  EXPECT_FALSE(xpy_exception_table_covers(table, sizeof table, 72));  // start misread as 36
  // Cut inside the entry: nothing is read past the end.
  EXPECT_FALSE(xpy_exception_table_covers(table, 4, 200));
  EXPECT_FALSE(xpy_exception_table_covers(table, 1, 200));
  EXPECT_FALSE(xpy_exception_table_covers(0, 0, 0));
}
