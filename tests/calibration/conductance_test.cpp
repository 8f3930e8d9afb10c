// The two conductance converters and the offset stage: the worked
// conversions, readings outside the calibration, hostile states, and who
// owns a characterization matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <vector>

#define TAVRIC_ALLOC_COUNTER_DEFINE
#include "support/alloc_counter.h"
#include "tavric/calibration/conductance.h"
#include "tavric/calibration/conductance_internal.h"

namespace cal = tavric::calibration;

// Records which blocks are released while a FreeLog is alive.
namespace {
// The replaced free and the sanitizer hook see releases from the whole process, so this flag
// limits recording to the lifetime of a FreeLog.
std::atomic<bool> g_logging_frees{false};
// A fixed array, because note_free runs inside free itself and a growing container would allocate
// and release there.
std::array<const volatile void *, 256> g_freed{};
// Keeps counting past the 256 slots; readers have to clamp it before using it as a length.
std::atomic<int> g_freed_count{0};
// Each release claims its own slot through fetch_add, so threads releasing at once do not write
// the same entry. Null is skipped, and releases after the 256th are counted but not stored.
void note_free(const volatile void *p) {
  if (p == nullptr || !g_logging_frees.load(std::memory_order_relaxed)) return;
  const int i = g_freed_count.fetch_add(1);
  if (i < static_cast<int>(g_freed.size())) g_freed[static_cast<std::size_t>(i)] = p;
}
}  // namespace
#ifdef TAVRIC_TEST_UNDER_ASAN
namespace {
// The sanitizer's installer takes a malloc hook and a free hook together; this one fills the
// unused half.
void ignore_malloc(const volatile void *, size_t) {}
// Initialising a namespace-scope constant installs the hooks without any test having to call for
// it. The sanitizer intercepts free itself, so the replacement in the other branch is not used
// here.
const int free_hook_installed = __sanitizer_install_malloc_and_free_hooks(ignore_malloc, note_free);
}  // namespace
#else
extern "C" {
// glibc's own release function, declared by hand so that the replacement below can forward to it
// without calling itself.
void __libc_free(void *);
// Defined in the test program, this takes the place of the C library's free. The address is noted
// first, while the block still belongs to the caller, and the block is then really released.
void free(void *p) {
  note_free(p);
  __libc_free(p);
}
}
#endif

namespace {

// Scoped view of the process-wide log. Two instances must not overlap: the second constructor
// would wipe the first one's entries, and whichever ends first would stop the recording for both.
struct FreeLog {
  FreeLog() {
    // Reset before the flag goes up; the other way round, a release in between would be counted
    // and then lost.
    g_freed_count = 0;
    g_logging_frees = true;
  }
  ~FreeLog() { g_logging_frees = false; }
  // Compares addresses only, so p may already be released. True means the address was released at
  // some time since the log began, even if a later allocation has been given the same address.
  bool freed(const void *p) const {
    const int n = std::min(g_freed_count.load(), static_cast<int>(g_freed.size()));
    for (int i = 0; i < n; ++i) {
      if (g_freed[static_cast<std::size_t>(i)] == p) return true;
    }
    return false;
  }
};

// All zero but the selector, which a zero would leave outside the rows. With sampleCount 0 the
// next conversion counts as the first of a run.
ConductanceState new_state() {
  ConductanceState s{};
  s.rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  return s;
}

// For the generation 3 converter, version2 picks the formula: 3 and 4 have lines of their own,
// other values go through the characterization matrix.
DeviceInfo revision(int version2) {
  DeviceInfo info{};
  info.generation = 3;
  info.version2 = version2;
  return info;
}

// Takes the middle of a count, with 1024 counts to 2.7. Readings above 1023 go on along the same
// line: 1000 gives about 2.638 and 15200 about 40.079.
double volts(int fast) { return (fast + 0.5) * 2.7 / 1024.0; }

// The line a + x * b with the calibration's single-precision coefficients.
double line(float intercept, float slope, double x) { return double(intercept) + x * double(slope); }

// offsetof is only sure to work on standard-layout types, so the offset checks below depend on
// this.
static_assert(std::is_standard_layout_v<ConductanceState>);
// Callers allocate the record by its six fields.
static_assert(sizeof(ConductanceState) == 24);
// The size alone would not notice two four-byte fields changing places, so each offset is pinned
// as well.
static_assert(offsetof(ConductanceState, deviceOffset) == 0 && offsetof(ConductanceState, adaptiveOffset) == 4 &&
              offsetof(ConductanceState, sampleCount) == 8 && offsetof(ConductanceState, cachedRow) == 12 &&
              offsetof(ConductanceState, cachedSlow) == 16 && offsetof(ConductanceState, rowSelector) == 20);

// ---- generation 3 ----

TEST(ConductanceBrio, Revision3UsesTheOffsetOnlyAtMultiplesOf32AndItsThreeLines) {
  // With the offset 60.295 the first reading lands at 2.638 - 60.295 = -57.66, on the lowest line,
  // and the second at 40.079 - 60.295 = -20.22, on the middle one. Slow reading 40 is no multiple
  // of 32, so x stays 2.638 and takes the upper line. 2048 is a multiple, but its offset is 0 too.
  const DeviceInfo info = revision(3);
  const struct {
    int fast;
    std::uint16_t slow;
    double expected;
  } cases[] = {
      {1000, 32, line(1.35f, -0.2044f, volts(1000) - double(60.295338f))},     // below -27.63
      {15200, 32, line(1.35f, -0.3467285f, volts(15200) - double(60.295338f))}, // between
      {1000, 40, line(0.422761f, 0.4158983f, volts(1000))},                      // offset 0, at or above
      {1000, 2048, line(0.422761f, 0.4158983f, volts(1000))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "fast " << c.fast << " slow " << c.slow);
    // A fresh state for each case, so that the count of 1 below belongs to this conversion alone.
    ConductanceState state = new_state();
    EXPECT_DOUBLE_EQ(getConductanceBrio(&state, c.fast, c.slow, &info), c.expected);
    EXPECT_EQ(state.sampleCount, 1);
  }
}

// Calls the segment function directly, since a bound can hardly be hit exactly through integer
// readings. The lower bound is bracketed between -27.88, on the lowest line, and -27.87, on the
// middle one.
TEST(ConductanceBrio, Revision4BoundAtMinus0_3713BelongsToTheUpperLine) {
  EXPECT_EQ(cal::brio_segment_value(cal::kBrioRev4, -0.3713), line(0.3885431f, -0.2878097f, -0.3713));
  // The largest double below the bound: exchanging < and <= in the segment choice would fail
  // either here or on the bound itself.
  const double justBelow = std::nextafter(-0.3713, -1.0);
  EXPECT_EQ(cal::brio_segment_value(cal::kBrioRev4, justBelow), line(0.3670911f, -0.3455851f, justBelow));
  EXPECT_EQ(cal::brio_segment_value(cal::kBrioRev4, -27.87), line(0.3670911f, -0.3455851f, -27.87));
  EXPECT_EQ(cal::brio_segment_value(cal::kBrioRev4, -27.88), line(-0.1144795f, -0.3628643f, -27.88));

  const DeviceInfo info = revision(4);
  // The same lines through the whole conversion: 2.638 - 136.366 is about -133.73, far down on the
  // lowest line.
  ConductanceState state = new_state();
  EXPECT_DOUBLE_EQ(getConductanceBrio(&state, 1000, 1000, &info),
                   line(-0.1144795f, -0.3628643f, volts(1000) - double(136.3656f)));
}

// Revisions below, above and far from 3 and 4 share one line, and the offset comes from the
// matrix. The default selector leads to row 3100, which is cached together with the slow reading
// it was chosen for.
TEST(ConductanceBrio, OtherRevisionsUseTheMatrixRowOfTheSelector) {
  const DeviceInfo others[] = {revision(0), revision(5), revision(-7)};
  for (const DeviceInfo &info : others) {
    SCOPED_TRACE(info.version2);
    ConductanceState state = new_state();
    EXPECT_DOUBLE_EQ(getConductanceBrio(&state, 1000, 1700, &info),
                     line(1.3289974f, -0.3651619f, volts(1000) - double(128.51979f)));
    EXPECT_EQ(state.cachedRow, 3100);
    EXPECT_EQ(state.cachedSlow, 1700);
  }
  // Without a device description the converter falls back to the matrix as well.
  ConductanceState state = new_state();
  EXPECT_DOUBLE_EQ(getConductanceBrio(&state, 1000, 1700, nullptr),
                   line(1.3289974f, -0.3651619f, volts(1000) - double(128.51979f)));
}

TEST(ConductanceBrio, SlowReading2000HasNoOffsetInAnyRowAndSelectorsAreClamped) {
  const DeviceInfo info = revision(0);
  const std::int32_t selectors[] = {std::numeric_limits<std::int32_t>::min(), 0, 1440, 2000, 3100, 3504, 3505,
                                    std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t selector : selectors) {
    SCOPED_TRACE(selector);
    ConductanceState state = new_state();
    state.rowSelector = selector;
    // As the offset is 0 whatever the row, the result cannot show which row was used; the range
    // checks on cachedRow do that.
    EXPECT_DOUBLE_EQ(getConductanceBrio(&state, 1000, 2000, &info), line(1.3289974f, -0.3651619f, volts(1000)));
    EXPECT_GE(state.cachedRow, 1440);
    EXPECT_LE(state.cachedRow, 3504);
  }
  // At slow reading 1700 the rows differ, so here the result does show the clamping: -5 gives the
  // offset of row 1440 and 99999 that of row 3504.
  ConductanceState low = new_state(), high = new_state();
  low.rowSelector = -5;
  high.rowSelector = 99999;
  EXPECT_DOUBLE_EQ(getConductanceBrio(&low, 1000, 1700, &info),
                   line(1.3289974f, -0.3651619f, volts(1000) - double(70.01222f)));
  EXPECT_DOUBLE_EQ(getConductanceBrio(&high, 1000, 1700, &info),
                   line(1.3289974f, -0.3651619f, volts(1000) - double(149.69238f)));
}

TEST(ConductanceBrio, RowIsCachedPerSlowReadingButAZeroFilledStateHoldsNoRow) {
  const DeviceInfo info = revision(0);
  ConductanceState state = new_state();  // cachedSlow 0 must not pass for a cached row 0
  // The slow reading equals the zero in cachedSlow, so a cache check on that field alone would
  // take row 0 as found. The row has to be looked up instead.
  getConductanceBrio(&state, 1000, 0, &info);
  EXPECT_EQ(state.cachedRow, 3100);
  EXPECT_EQ(state.cachedSlow, 0);

  // Caches row 3100 for 1750. The selector change has no effect while 1750 repeats; 1800 misses
  // the cache, and only then is row 1440 taken.
  getConductanceBrio(&state, 1000, 1750, &info);
  state.rowSelector = 1440;  // the cached row for 1750 still holds
  EXPECT_DOUBLE_EQ(getConductanceBrio(&state, 1000, 1750, &info),
                   line(1.3289974f, -0.3651619f, volts(1000) - double(88.44412f)));
  EXPECT_DOUBLE_EQ(getConductanceBrio(&state, 1000, 1800, &info),
                   line(1.3289974f, -0.3651619f, volts(1000) - double(22.247889f)));
  EXPECT_EQ(state.cachedRow, 1440);
}

// Readings the calibration does not cover take the nearest covered reading.
TEST(ConductanceBrio, SlowReadingsOutsideATableTakeTheNearestCoveredReading) {
  // Revisions 3 and 4 are covered up to 2048, the matrix from 1700 to 2051. The cases step one
  // past these ends and also go to the ends of the 16-bit range.
  const struct {
    int version2;
    std::uint16_t outside;
    std::uint16_t nearest;
  } cases[] = {
      {3, 2049, 2048}, {3, 65535, 2048}, {4, 2049, 2048}, {4, 65535, 2048},
      {0, 0, 1700},    {0, 1699, 1700},  {0, 2052, 2051}, {0, 65535, 2051},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "revision " << c.version2 << " slow " << c.outside);
    const DeviceInfo info = revision(c.version2);
    // Two states, so that a row cached by one conversion cannot influence the other.
    ConductanceState a = new_state(), b = new_state();
    EXPECT_EQ(getConductanceBrio(&a, 1500, c.outside, &info), getConductanceBrio(&b, 1500, c.nearest, &info));
  }
}

// ---- offsets and clamping ----

TEST(PositiveConductance, NegativeValuesGiveZeroAndReBaseOnlyFromThe17thConversion) {
  const DeviceInfo info = revision(4);
  ConductanceState state = new_state();
  state.deviceOffset = 0.25f;
  const int negFast = 1000;
  const std::uint16_t negSlow = 2048;  // offset 0: 0.3885 - 0.2878 * 2.64 < 0
  // Nine positive conversions bring sampleCount to 9. The expected sum adds in the order adaptive
  // offset, value, device offset, because the exact comparison depends on the order of rounding.
  for (int n = 1; n <= 9; ++n) {
    const double c = getConductanceBrio(&state, 1000, 0, &info);
    ASSERT_GT(c, 0.0);
    EXPECT_EQ(getPositiveConductance(&state, c), (double(0.0f) + c) + double(0.25f));
  }
  // About 0.3885 - 0.2878 * 2.638 = -0.371; the device offset of 0.25 leaves it at -0.121, still
  // negative, so it is cut to 0. The tenth conversion is too early to move the adaptive offset.
  const double tenth = getConductanceBrio(&state, negFast, negSlow, &info);
  ASSERT_EQ(state.sampleCount, 10);
  ASSERT_LT(tenth + 0.25, 0.0);
  EXPECT_EQ(getPositiveConductance(&state, tenth), 0.0);
  EXPECT_EQ(state.adaptiveOffset, 0.0f);

  for (int n = 11; n <= 15; ++n) getConductanceBrio(&state, 1000, 0, &info);
  // The inner conversion runs before the outer call starts, so the offset stage already sees a
  // count of 16, the last one that does not re-base.
  EXPECT_EQ(getPositiveConductance(&state, getConductanceBrio(&state, negFast, negSlow, &info)), 0.0);
  ASSERT_EQ(state.sampleCount, 16);
  EXPECT_EQ(state.adaptiveOffset, 0.0f);

  const double seventeenth = getConductanceBrio(&state, negFast, negSlow, &info);
  ASSERT_EQ(state.sampleCount, 17);
  // The sample that re-bases still returns 0 itself; its negated value, about 0.371, helps from
  // the next sample on: 0.371 - 0.371 + 0.25. Storing it in single precision is why that check has
  // a tolerance.
  EXPECT_EQ(getPositiveConductance(&state, seventeenth), 0.0);
  EXPECT_EQ(state.adaptiveOffset, -static_cast<float>(seventeenth));
  // The next such sample starts again from about the device offset.
  EXPECT_NEAR(getPositiveConductance(&state, getConductanceBrio(&state, negFast, negSlow, &info)), 0.25, 1e-6);

  // NaN must come through as NaN and not be turned into a plausible 0.
  EXPECT_TRUE(std::isnan(getPositiveConductance(&state, std::nan(""))));
}

// ---- generation 4 ----

TEST(ConductanceCora, FirstSampleOfARunGivesZero) {
  // The first sample becomes its own baseline, so the difference is zero whatever the readings,
  // including slow readings beyond the tables.
  const struct {
    int fast;
    std::uint16_t slow;
  } cases[] = {{0, 0}, {1234, 1000}, {4095, 20}, {777, 44}, {30000, 4045}, {2000, 4097}, {65535, 65535}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "fast " << c.fast << " slow " << c.slow);
    ConductanceState state = new_state();
    const double g = getConductanceCora(&state, c.fast, c.slow, nullptr);
    EXPECT_GE(g, 0.0);
    // Not exactly zero, because the baseline is stored in single precision while the sample's
    // voltage is a double.
    EXPECT_LT(g, 1e-6);
    EXPECT_EQ(state.sampleCount, 1);
  }
}

// Rungs lie 9 apart below the starting reading: 1000 has offset 0, 991 has 0.7151, 982 has 1.617.
// From 946 down, each rung adds its own increment to the rung above, as far as 1.
TEST(ConductanceCora, LadderFromSlow1000SubtractsTheAccumulatedSteps) {
  ConductanceState state = new_state();
  const int fast = 2000;
  EXPECT_LT(getConductanceCora(&state, fast, 1000, nullptr), 1e-6);
  // Read after the first conversion, which builds the matrix and points the exported pointer at
  // it.
  const double *m = characterizationMatrix_voltage_Cora;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[1000], 0.0);
  EXPECT_EQ(m[991], 0.7151);
  EXPECT_EQ(m[982], 1.617);
  EXPECT_EQ(m[973], 2.6007);
  // The stored value is the double just below the literal 3.6057, so comparing with the literal
  // would fail.
  EXPECT_EQ(m[964], std::nextafter(3.6057, 0.0));
  EXPECT_EQ(m[955], 4.635748837550279);
  EXPECT_EQ(m[946], m[955] + cal::coraStepIncrements[946]);
  EXPECT_EQ(m[1], m[10] + cal::coraStepIncrements[1]);
  // 1000 % 9 is 1, so entries of that residue class up to 991 must grow downwards, and everything
  // else must be 0. Failures are added by hand to name the index.
  for (std::size_t s = 0; s < cal::kCharacterizationMatrixSize; ++s) {
    if (s % 9 != 1 || s > 991) {
      if (m[s] != 0.0) ADD_FAILURE() << "matrix[" << s << "] = " << m[s];
    } else if (!(m[s] > m[s + 9])) {
      ADD_FAILURE() << "ladder does not grow at " << s;
    }
  }

  // The baseline is the first sample's voltage, offset 0 at the initial slow reading.
  const double g = double(static_cast<float>(volts(fast)));
  // Result for fast 2000 at slow 955: the baseline is 5.275, so 21.28 * 4.636 / 47.355 is about
  // 2.083. Voltages above the baseline after the offset are cut to 0.
  const auto expected = [&](int f, double offset) {
    return std::max(0.0, 21.28 * (g - (volts(f) - offset)) / (g + 42.08));
  };
  const struct {
    std::uint16_t slow;
    double offset;
  } later[] = {{991, 0.7151}, {955, 4.635748837550279}, {1009, 0.0}, {999, 0.0}, {1000, 0.0}};
  for (const auto &c : later) {
    SCOPED_TRACE(c.slow);
    EXPECT_NEAR(getConductanceCora(&state, fast, c.slow, nullptr), expected(fast, c.offset), 1e-5);
    EXPECT_NEAR(getConductanceCora(&state, 3000, c.slow, nullptr), expected(3000, c.offset), 1e-5);
  }
  EXPECT_GT(getConductanceCora(&state, fast, 955, nullptr), 2.0);
  EXPECT_EQ(getConductanceCora(&state, 3000, 1000, nullptr), 0.0) << "above the baseline voltage";
  // The setting sample, two conversions for each of the five cases, and the two just above.
  EXPECT_EQ(state.sampleCount, 1 + 2 * 5 + 2);
}

// The slope is rounded to single precision and g * slope is a single-precision
// product; the tolerance checks above cannot see either rounding, so the
// results are pinned bit for bit here, and at least one of them must differ
// from the same formula evaluated wholly in double.
TEST(ConductanceCora, SlopeAndBaselineProductAreRoundedToSinglePrecision) {
  ConductanceState state = new_state();
  getConductanceCora(&state, 3100, 1000, nullptr);
  // These three mirror the converter's rounding steps and must stay float variables: the slope is
  // computed in double and then rounded, and the product of baseline and slope is rounded again.
  const auto g = static_cast<float>(volts(3100));
  const float m = static_cast<float>(-21.28 / (double(g) + 42.08));
  const float gm = g * m;
  const double mDouble = -21.28 / (double(g) + 42.08);
  const struct {
    int fast;
    std::uint16_t slow;
    double offset;
  } cases[] = {{3100, 991, 0.7151}, {2500, 1000, 0.0}, {1234, 1000, 0.0}, {2999, 955, 4.635748837550279},
               {17, 1000, 0.0},     {3090, 982, 1.617}};
  int differsFromDouble = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "fast " << c.fast << " slow " << c.slow);
    const double corrected = volts(c.fast) - c.offset;
    const double expected = std::max(0.0, corrected * double(m) - double(gm));
    const double allDouble = std::max(0.0, corrected * mDouble - double(g) * mDouble);
    EXPECT_EQ(getConductanceCora(&state, c.fast, c.slow, nullptr), expected);
    // Guards the test itself: if single and double precision agreed in every case, the exact
    // comparisons would prove nothing about the rounding.
    differsFromDouble += expected != allDouble;
  }
  EXPECT_GT(differsFromDouble, 0) << "the cases do not tell single from double precision";
}

// Starting at 20, the ladder's top is 38, not the first reading: 38 holds 0, and 29, 20, 11 and 2
// hold the four nonzero offsets. So the first reading already has an offset.
TEST(ConductanceCora, LowInitialSlowWritesTheFiveStepLadderInItsResidueClass) {
  ConductanceState state = new_state();
  CoraRunCalibration run{};
  getConductanceCoraForRun(&state, &run, 1500, 20);
  const double *m = characterizationMatrix_voltage_Cora;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[2], std::nextafter(3.6057, 0.0));
  EXPECT_EQ(m[11], 2.6007);
  EXPECT_EQ(m[20], 1.617);
  EXPECT_EQ(m[29], 0.7151);
  int nonZero = 0;
  for (std::size_t s = 0; s < cal::kCharacterizationMatrixSize; ++s) nonZero += m[s] != 0.0;
  EXPECT_EQ(nonZero, 4);
  // The offset at 20 is taken off before the baseline is stored: 3.956 - 1.617 = 2.339. The first
  // sample therefore still compares equal to its baseline.
  EXPECT_EQ(run.baseline, static_cast<float>(volts(1500) - 1.617));
}

// The last step increment is for 4000 + 9 -> 4000; settings above that reuse
// it, and readings past the 4098-entry matrix are taken as 4097.
TEST(ConductanceCora, SlowReadingsAboveTheCalibrationStayInsideTheTables) {
  ConductanceState state = new_state();
  getConductanceCora(&state, 1500, 4045, nullptr);
  const double *m = characterizationMatrix_voltage_Cora;
  EXPECT_EQ(m[4045], 0.0);
  // From 4045 the four fixed steps end at 4009, so 4000 is the first rung that uses the increment
  // table.
  EXPECT_EQ(m[4000], std::nextafter(3.6057, 0.0) + cal::coraStepIncrements[4000]);
  EXPECT_EQ(m[3991], m[4000] + cal::coraStepIncrements[3991]);

  for (std::uint16_t s0 : {std::uint16_t{4097}, std::uint16_t{4098}, std::uint16_t{65535}}) {
    SCOPED_TRACE(s0);
    ConductanceState run = new_state();
    getConductanceCora(&run, 1500, s0, nullptr);
    // Fetched anew in each round, because a run's first conversion replaces the matrix and the old
    // pointer must not be read.
    m = characterizationMatrix_voltage_Cora;
    EXPECT_EQ(m[4097], 0.0);
    EXPECT_EQ(m[4088], 0.7151);
    // Rung 4052 lies above the last increment, so it borrows the one for 4000. 4097 % 9 is 2,
    // which is why the ladder ends at 2.
    EXPECT_EQ(m[4052], std::nextafter(3.6057, 0.0) + cal::coraStepIncrements[4000]);
    EXPECT_EQ(m[2], m[11] + cal::coraStepIncrements[2]);
    EXPECT_EQ(getConductanceCora(&run, 1400, 65535, nullptr), getConductanceCora(&run, 1400, 4097, nullptr));
  }
}

// A native caller may hand any state, and may clear the matrix pointer.
TEST(ConductanceCora, HostileStatesNeitherCrashNorOverflow) {
  EXPECT_EQ(getConductanceCora(nullptr, 100, 100, nullptr), 0.0);
  EXPECT_EQ(getConductanceBrio(nullptr, 100, 100, nullptr), 0.0);
  EXPECT_EQ(getPositiveConductance(nullptr, -3.0), 0.0);

  ConductanceState state = new_state();
  // The count has to stay at its maximum; one more increment would overflow a signed integer.
  state.sampleCount = std::numeric_limits<std::int32_t>::max();
  getConductanceBrio(&state, 100, 1800, nullptr);
  EXPECT_EQ(state.sampleCount, std::numeric_limits<std::int32_t>::max());

  // A state that claims to be running without a calibration of its own, or
  // with a ladder of any size and position, reads nothing outside itself.
  const struct {
    int32_t top, entries;
  } ladders[] = {{0, 0}, {4097, 1 << 30}, {-9, 5}, {1 << 30, 5}, {4097, -3}, {100, TAVRIC_CONDUCTANCE_LADDER_SIZE}};
  for (const auto &l : ladders) {
    SCOPED_TRACE(testing::Message() << "top " << l.top << " entries " << l.entries);
    ConductanceState running = new_state();
    // A nonzero count makes the converter skip the first-sample set-up and use the calibration
    // exactly as given below.
    running.sampleCount = 5;
    CoraRunCalibration run{};
    run.ladderTop = l.top;
    run.ladderEntries = l.entries;
    // 91 is one rung below a top of 100, so the last ladder is really looked up; the other
    // readings try both ends and a value past the matrix.
    for (std::uint16_t slow : {std::uint16_t{0}, std::uint16_t{91}, std::uint16_t{4097}, std::uint16_t{65535}}) {
      EXPECT_GE(getConductanceCoraForRun(&running, &run, 100, slow), 0.0);
    }
  }
}

// A run with a calibration of its own converts with what its first sample
// set: another run starting, or a caller building, replacing or releasing
// the exported matrix, changes nothing in it.
TEST(ConductanceCora, ARunKeepsItsCalibrationWhateverElseBuildsOrReleasesMatrices) {
  const struct {
    int fast;
    std::uint16_t slow;
  } samples[] = {{2000, 991}, {2100, 955}, {1900, 1000}, {2500, 982}, {2000, 964}};
  // Results of an undisturbed run, kept as the reference for the disturbed one.
  std::vector<double> alone;
  {
    ConductanceState state = new_state();
    CoraRunCalibration run{};
    getConductanceCoraForRun(&state, &run, 2000, 1000);
    for (const auto &s : samples) alone.push_back(getConductanceCoraForRun(&state, &run, s.fast, s.slow));
  }
  // Fast 2100 at 955 gives about 1.96 with its offset and 0 without it, so losing the ladder would
  // show.
  ASSERT_GT(alone[1], 1.0) << "the ladder offset at 955 applies";

  ConductanceState first = new_state(), second = new_state();
  CoraRunCalibration firstRun{}, secondRun{};
  getConductanceCoraForRun(&first, &firstRun, 2000, 1000);
  std::size_t k = 0;
  for (const auto &s : samples) {
    SCOPED_TRACE(k);
    // Over the five samples, k % 3 starts a second run twice, builds and releases a caller's
    // matrix twice and clears the pointer once, each time just before the first run converts
    // again.
    switch (k % 3) {
      case 0: {  // a second device's run starts from another reading
        second = new_state();
        secondRun = CoraRunCalibration{};
        getConductanceCoraForRun(&second, &secondRun, 3000 - 100 * int(k), static_cast<std::uint16_t>(700 + k));
        break;
      }
      case 1: {  // a caller builds a matrix for another reading and releases it
        double *callers = initializeCalibratedCalibrationMatrix(2000);
        ASSERT_EQ(characterizationMatrix_voltage_Cora, callers);
        // The block belongs to the caller, so releasing it is allowed, though the exported pointer
        // keeps its address until something replaces it. A run with its own calibration must not
        // read through that pointer.
        std::free(callers);
        break;
      }
      default:
        characterizationMatrix_voltage_Cora = nullptr;
        break;
    }
    EXPECT_EQ(getConductanceCoraForRun(&first, &firstRun, s.fast, s.slow), alone[k]);
    ++k;
  }
  // Leave the exported pointer at a matrix the library owns.
  ConductanceState last = new_state();
  getConductanceCora(&last, 1000, 1000, nullptr);
}

// A caller's bare state shares the process-wide calibration: the last
// matrix built, whoever built it, and the last run's baseline. Releasing a
// caller's matrix, or clearing the pointer, leaves the values in use.
TEST(ConductanceCora, BareStatesShareTheLastMatrixAndBaseline) {
  ConductanceState a = new_state(), b = new_state();
  getConductanceCora(&a, 2000, 1000, nullptr);
  const double before = getConductanceCora(&a, 2000, 955, nullptr);
  const auto expected = [](double g, int fast, double offset) {
    return std::max(0.0, 21.28 * (g - (volts(fast) - offset)) / (g + 42.08));
  };
  EXPECT_NEAR(before, expected(double(static_cast<float>(volts(2000))), 2000, 4.635748837550279), 1e-5);

  // Another state's first conversion: a new baseline for both.
  getConductanceCora(&b, 2500, 1000, nullptr);
  const double g = double(static_cast<float>(volts(2500)));
  // The baseline from b's 2500 is 6.593, so the same sample of a now gives about 2.60 where it
  // gave 2.08.
  EXPECT_NEAR(getConductanceCora(&a, 2000, 955, nullptr), expected(g, 2000, 4.635748837550279), 1e-5);

  // A caller's matrix from 1009: 955 is six steps below it, 1000 one.
  double *callers = initializeCalibratedCalibrationMatrix(1009);
  ASSERT_NE(callers, nullptr);
  // Copied before the release, since the block cannot be read afterwards.
  const double sixSteps = callers[955], oneStep = callers[1000];
  EXPECT_EQ(oneStep, 0.7151);
  std::free(callers);
  characterizationMatrix_voltage_Cora = nullptr;
  EXPECT_NEAR(getConductanceCora(&a, 2000, 955, nullptr), expected(g, 2000, sixSteps), 1e-5);
  // Reading 1000 was the top, with offset 0; on the ladder from 1009 it is one rung down and takes
  // 0.7151. 999 is not a multiple of 9 below 1009, so it gets none.
  EXPECT_NEAR(getConductanceCora(&b, 2400, 1000, nullptr), expected(g, 2400, oneStep), 1e-5);
  EXPECT_NEAR(getConductanceCora(&b, 2400, 999, nullptr), expected(g, 2400, 0.0), 1e-5) << "off the new ladder";

  // Leave the exported pointer at a matrix the library owns.
  ConductanceState last = new_state();
  getConductanceCora(&last, 1000, 1000, nullptr);
}

TEST(CharacterizationMatrix, ConverterReleasesOnlyTheMatrixItBuiltItself) {
  ConductanceState first = new_state();
  getConductanceCora(&first, 1000, 600, nullptr);
  double *converterBuilt = characterizationMatrix_voltage_Cora;

  // Started after the converter's build, so that only releases from here on are recorded.
  FreeLog log;
  double *callers = initializeCalibratedCalibrationMatrix(1000);
  ASSERT_NE(callers, nullptr);
  EXPECT_EQ(characterizationMatrix_voltage_Cora, callers);
  EXPECT_EQ(callers[991], 0.7151);
  EXPECT_EQ(callers[955], 4.635748837550279);
  EXPECT_FALSE(log.freed(converterBuilt)) << "a caller's build must not release the run's matrix";

  ConductanceState next = new_state();
  // The exported pointer holds the caller's matrix at this moment, so the converter must know its
  // own block by other means. Releasing whatever the pointer shows would free the caller's and
  // leak its own.
  getConductanceCora(&next, 1000, 700, nullptr);
  EXPECT_TRUE(log.freed(converterBuilt)) << "the previous run's matrix leaks";
  EXPECT_FALSE(log.freed(callers));
  EXPECT_NE(characterizationMatrix_voltage_Cora, callers);
  EXPECT_EQ(callers[955], 4.635748837550279) << "the caller's matrix is intact";
  std::free(callers);
}

TEST(Conductance, ConversionsAfterTheFirstAllocateNothing) {
  const DeviceInfo r3 = revision(3), r4 = revision(4), other = revision(0);
  ConductanceState cora = new_state(), brio = new_state();
  getConductanceCora(&cora, 1000, 1000, nullptr);
  // Opened after the first Cora conversion, which allocates the matrix. The Brio state has
  // converted nothing yet, so its first conversion is held to zero allocations too.
  tavric_test::AllocationScope scope;
  double sink = 0;
  for (int i = 0; i < 1000; ++i) {
    // Runs from 1700 to 2099, so the matrix path meets covered readings, row lookups and readings
    // past 2051.
    const auto slow = static_cast<std::uint16_t>(1700 + i % 400);
    sink += getConductanceCora(&cora, 1000 + i, slow, nullptr);
    sink += getPositiveConductance(&brio, getConductanceBrio(&brio, 1000 + i, slow, &r3));
    sink += getPositiveConductance(&brio, getConductanceBrio(&brio, 1000 + i, slow, &r4));
    sink += getPositiveConductance(&brio, getConductanceBrio(&brio, 1000 + i, slow, &other));
  }
  EXPECT_EQ(scope.count(), 0);
  // Uses the sum, so the conversions cannot be dropped as having no effect, and catches a NaN or
  // infinity from any of them.
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
