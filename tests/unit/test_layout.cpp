// Offset computation for every record family, on both data models the
// tracer is built for, with plain and reference-tracing object headers.
#include <gtest/gtest.h>

#include "binding/xpy_layout.h"

namespace {

xpy_offsets compute(int major, int minor, int trace_refs, const plat_data_model &dm) {
  xpy_offsets o;
  memset(&o, 0x5a, sizeof o);
  EXPECT_EQ(0, xpy_compute_offsets(major, minor, trace_refs, &dm, &o, nullptr));
  return o;
}

struct ThreadStateCase {
  int major, minor;
  int64_t interp, frame, tracing, use_tracing, c_traceobj, thread_id;
};

// The thread-state offsets are the same on both data models: the only C long
// (thread_id) comes last and is 8-aligned either way.
TEST(Layout, ThreadStateFamilies) {
  const ThreadStateCase cases[] = {
      {2, 7, 8, 16, 28, 32, 64, 144},  {3, 3, 8, 16, 32, 36, 64, 144},
      {3, 4, 16, 24, 40, 44, 72, 152}, {3, 6, 16, 24, 40, 44, 72, 152},
      {3, 7, 16, 24, 44, 48, 80, 176}, {3, 9, 16, 24, 44, 48, 80, 176},
  };
  for (const plat_data_model *dm : {&plat_data_model_llp64_windows, &plat_data_model_lp64_posix}) {
    for (const ThreadStateCase &c : cases) {
      SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " long=" << dm->c_long_size);
      xpy_offsets o = compute(c.major, c.minor, 0, *dm);
      EXPECT_EQ(c.interp, o.tstate_interp);
      EXPECT_EQ(c.frame, o.tstate_frame);
      EXPECT_EQ(c.tracing, o.tstate_tracing);
      EXPECT_EQ(c.use_tracing, o.tstate_use_tracing);
      EXPECT_EQ(c.c_traceobj, o.tstate_c_traceobj);
      EXPECT_EQ(c.thread_id, o.tstate_thread_id);
    }
  }
}

TEST(Layout, StackcheckCounterAlignsAfterOneByteFields) {
  xpy_layout_env env = {8, plat_data_model_lp64_posix};
  const xpy_field *ts = xpy_thread_state_layout(3, 7);
  EXPECT_EQ(36, xpy_field_offset("overflowed", ts, &env));
  EXPECT_EQ(37, xpy_field_offset("recursion_critical", ts, &env));
  EXPECT_EQ(40, xpy_field_offset("stackcheck_counter", ts, &env));
}

TEST(Layout, FrameFamiliesPlainAndReferenceTracing) {
  struct {
    int major, minor;
    int64_t iblock;
  } cases[] = {{2, 4, 128}, {2, 7, 128}, {3, 3, 128}, {3, 4, 128}, {3, 6, 128}, {3, 7, 112}, {3, 9, 112}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    xpy_offsets plain = compute(c.major, c.minor, 0, plat_data_model_lp64_posix);
    EXPECT_EQ(24, plain.frame_f_back);
    EXPECT_EQ(32, plain.frame_f_code);
    EXPECT_EQ(48, plain.frame_f_globals);
    EXPECT_EQ(56, plain.frame_f_locals);
    EXPECT_EQ(80, plain.frame_f_trace);
    EXPECT_EQ(c.iblock, plain.frame_f_iblock);
    // Two list pointers in front of the header move every frame field by 16.
    xpy_offsets traced = compute(c.major, c.minor, 1, plat_data_model_lp64_posix);
    EXPECT_EQ(40, traced.frame_f_back);
    EXPECT_EQ(96, traced.frame_f_trace);
    EXPECT_EQ(c.iblock + 16, traced.frame_f_iblock);
  }
}

TEST(Layout, ObjectHeaderAndModuleDefinition) {
  xpy_offsets plain = compute(3, 8, 0, plat_data_model_lp64_posix);
  EXPECT_EQ(0, plain.ob_refcnt);
  EXPECT_EQ(8, plain.ob_type);
  EXPECT_EQ(40, plain.moddef_m_name);
  EXPECT_EQ(64, plain.moddef_m_methods);
  xpy_offsets traced = compute(3, 8, 1, plat_data_model_lp64_posix);
  EXPECT_EQ(16, traced.ob_refcnt);
  EXPECT_EQ(24, traced.ob_type);
  EXPECT_EQ(56, traced.moddef_m_name);
  EXPECT_EQ(80, traced.moddef_m_methods);
}

// Thread states have no object header: reference tracing must not move them.
TEST(Layout, ReferenceTracingLeavesThreadStateAlone) {
  xpy_offsets plain = compute(3, 7, 0, plat_data_model_lp64_posix);
  xpy_offsets traced = compute(3, 7, 1, plat_data_model_lp64_posix);
  EXPECT_EQ(plain.tstate_tracing, traced.tstate_tracing);
  EXPECT_EQ(plain.tstate_thread_id, traced.tstate_thread_id);
  EXPECT_EQ(plain.interp_eval_frame, traced.interp_eval_frame);
}

// The interpreter state differs between the data models: a C long is 8 bytes
// on LP64 and POSIX builds carry dlopenflags.
TEST(Layout, EvalFrameOnEachDataModel) {
  struct {
    int minor;
    int64_t windows, posix;
  } cases[] = {{6, 104, 112}, {7, 440, 464}, {8, 552, 568}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.minor);
    EXPECT_EQ(c.windows, compute(3, c.minor, 0, plat_data_model_llp64_windows).interp_eval_frame);
    EXPECT_EQ(c.posix, compute(3, c.minor, 0, plat_data_model_lp64_posix).interp_eval_frame);
  }
}

TEST(Layout, ConfigurationRecordSizes) {
  xpy_layout_env win = {8, plat_data_model_llp64_windows};
  ASSERT_EQ(0, xpy_size_interp_configs(3, 7, &win));
  const xpy_field *is37 = xpy_interp_layout(3, 7);
  EXPECT_EQ(128, xpy_field_offset("core_config", is37, &win));
  EXPECT_EQ(344, xpy_field_offset("config", is37, &win));
  ASSERT_EQ(0, xpy_size_interp_configs(3, 8, &win));
  EXPECT_EQ(168, xpy_field_offset("config", xpy_interp_layout(3, 8), &win));

  xpy_layout_env posix = {8, plat_data_model_lp64_posix};
  ASSERT_EQ(0, xpy_size_interp_configs(3, 7, &posix));
  EXPECT_EQ(136, xpy_field_offset("core_config", is37, &posix));
  EXPECT_EQ(360, xpy_field_offset("config", is37, &posix));
}

TEST(Layout, NoEvalFrameOutside36To38) {
  for (auto v : {std::make_pair(2, 7), std::make_pair(3, 5), std::make_pair(3, 9)}) {
    EXPECT_EQ(nullptr, xpy_interp_layout(v.first, v.second));
    EXPECT_EQ(-1, compute(v.first, v.second, 0, plat_data_model_lp64_posix).interp_eval_frame);
  }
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
