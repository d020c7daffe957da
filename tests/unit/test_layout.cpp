// The rules of offset computation: how data models and reference-tracing
// headers relate, and how a layout table turns into offsets.
#include <gtest/gtest.h>

#include "binding/xpy_layout.h"

namespace {

xpy_offsets compute(int major, int minor, int trace_refs, const plat_data_model &dm) {
  xpy_offsets o;
  memset(&o, 0x5a, sizeof o);
  EXPECT_EQ(0, xpy_compute_offsets(major, minor, trace_refs, &dm, &o, nullptr));
  return o;
}

// The offsets themselves are checked against each interpreter's own headers
// by the layout truth probes; here, the rules that relate the variants.

const std::pair<int, int> kServed[] = {{2, 7}, {3, 6}, {3, 7}, {3, 8}, {3, 9}};
const std::pair<int, int> kMeasured[] = {{2, 7}, {3, 6},  {3, 7},  {3, 8}, {3, 9},
                                         {3, 10}, {3, 11}, {3, 12}, {3, 13}};

// The thread state's only C long (thread_id) comes last and is 8-aligned on
// either data model, so both give the same thread-state offsets.
TEST(Layout, ThreadStateIsTheSameOnBothDataModels) {
  for (auto v : kMeasured) {
    SCOPED_TRACE(testing::Message() << v.first << "." << v.second);
    xpy_offsets win = compute(v.first, v.second, 0, plat_data_model_llp64_windows);
    xpy_offsets posix = compute(v.first, v.second, 0, plat_data_model_lp64_posix);
    EXPECT_EQ(win.tstate_interp, posix.tstate_interp);
    EXPECT_EQ(win.tstate_tracing, posix.tstate_tracing);
    EXPECT_EQ(win.tstate_c_traceobj, posix.tstate_c_traceobj);
    EXPECT_EQ(win.tstate_thread_id, posix.tstate_thread_id);
  }
}

// Two list pointers in front of every object header move each object field
// by 16; thread states have no object header and do not move.
TEST(Layout, ReferenceTracingMovesObjectFieldsOnly) {
  for (auto v : kServed) {
    SCOPED_TRACE(testing::Message() << v.first << "." << v.second);
    xpy_offsets plain = compute(v.first, v.second, 0, plat_data_model_lp64_posix);
    xpy_offsets traced = compute(v.first, v.second, 1, plat_data_model_lp64_posix);
    EXPECT_EQ(plain.ob_refcnt + 16, traced.ob_refcnt);
    EXPECT_EQ(plain.frame_f_back + 16, traced.frame_f_back);
    EXPECT_EQ(plain.frame_f_trace + 16, traced.frame_f_trace);
    EXPECT_EQ(plain.frame_f_iblock + 16, traced.frame_f_iblock);
    EXPECT_EQ(plain.moddef_m_methods + 16, traced.moddef_m_methods);
    EXPECT_EQ(plain.tstate_tracing, traced.tstate_tracing);
    EXPECT_EQ(plain.tstate_thread_id, traced.tstate_thread_id);
    EXPECT_EQ(plain.interp_eval_frame, traced.interp_eval_frame);
  }
}

TEST(Layout, NoEvalFrameOutside36To38) {
  for (auto v : {std::make_pair(2, 7), std::make_pair(3, 5), std::make_pair(3, 9)}) {
    EXPECT_EQ(nullptr, xpy_interp_layout(v.first, v.second));
    EXPECT_EQ(-1, compute(v.first, v.second, 0, plat_data_model_lp64_posix).interp_eval_frame);
  }
}

// A version newer than the last one measured gets no table at all: its
// records are unknown, and the computation fails without a report.
int reports;
void count_report(const char *, const char *) { ++reports; }

TEST(Layout, UnmeasuredVersionsHaveNoLayout) {
  EXPECT_EQ(nullptr, xpy_thread_state_layout(3, 14));
  EXPECT_EQ(nullptr, xpy_frame_layout(4, 0));
  reports = 0;
  xpy_offsets o;
  EXPECT_EQ(-1, xpy_compute_offsets(3, 14, 0, &plat_data_model_lp64_posix, &o, count_report));
  EXPECT_EQ(0, reports);
  EXPECT_EQ(-1, o.tstate_thread_id);
  EXPECT_EQ(-1, o.frame_f_back);
}

TEST(Layout, FieldOffsetRules) {
  static const xpy_field table[] = {
      {"a", 1, 0}, {"b", 4, 0}, {"c", 1, 0}, {"d", 16, 0}, {"e", 2, 0}, {nullptr, 0, 0}};
  xpy_layout_env env = {8, plat_data_model_lp64_posix};
  EXPECT_EQ(0, xpy_field_offset("a", table, &env));
  EXPECT_EQ(4, xpy_field_offset("b", table, &env));
  EXPECT_EQ(8, xpy_field_offset("c", table, &env));
  EXPECT_EQ(16, xpy_field_offset("d", table, &env));  // aligned to 8, not 16
  EXPECT_EQ(32, xpy_field_offset("e", table, &env));
  EXPECT_EQ(34, xpy_field_offset(nullptr, table, &env));  // no tail padding
  EXPECT_EQ(-1, xpy_field_offset("missing", table, &env));
  EXPECT_EQ(-1, xpy_field_offset("E", table, &env));  // names are case-sensitive
}

TEST(Layout, UnsizedEntriesStopTheComputation) {
  static const xpy_field table[] = {
      {"a", 8, 0}, {"cfg", XPY_SIZE_COMPUTED, 0}, {"b", 8, 0}, {nullptr, 0, 0}};
  xpy_layout_env env = {8, plat_data_model_lp64_posix};
  EXPECT_EQ(0, xpy_field_offset("a", table, &env));
  EXPECT_EQ(-1, xpy_field_offset("b", table, &env));
  EXPECT_EQ(-1, xpy_field_offset(nullptr, table, &env));
}

TEST(Layout, ObjectHeaderNeedsItsTypeOffset) {
  xpy_layout_env unknown = {0, plat_data_model_lp64_posix};
  EXPECT_EQ(-1, xpy_field_offset("f_back", xpy_frame_layout(3, 7), &unknown));
  xpy_layout_env plain = {8, plat_data_model_lp64_posix};
  EXPECT_EQ(24, xpy_field_offset("f_back", xpy_frame_layout(3, 7), &plain));
}

TEST(Layout, PlatformOnlyFields) {
  static const xpy_field table[] = {{"w", 4, XPY_FIELD_WINDOWS_ONLY},
                                    {"p", 4, XPY_FIELD_DLOPEN_ONLY},
                                    {"x", XPY_SIZE_C_LONG, 0},
                                    {nullptr, 0, 0}};
  xpy_layout_env win = {8, plat_data_model_llp64_windows};
  xpy_layout_env posix = {8, plat_data_model_lp64_posix};
  EXPECT_EQ(0, xpy_field_offset("w", table, &win));
  EXPECT_EQ(-1, xpy_field_offset("w", table, &posix));
  EXPECT_EQ(-1, xpy_field_offset("p", table, &win));
  EXPECT_EQ(0, xpy_field_offset("p", table, &posix));
  EXPECT_EQ(4, xpy_field_offset("x", table, &win));
  EXPECT_EQ(8, xpy_field_offset("x", table, &posix));
  EXPECT_EQ(8, xpy_field_offset(nullptr, table, &win));
  EXPECT_EQ(16, xpy_field_offset(nullptr, table, &posix));
}

}  // namespace
