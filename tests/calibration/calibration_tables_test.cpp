// The calibration tables: every value the calibration fixes, the properties
// the converters rely on, checked over whole tables, and the modelled entries
// against scipy's evaluation of the same model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tavric/calibration/calibration_tables_internal.h"

namespace cal = tavric::calibration;

namespace {

// Setting s maps to expected[s / 32], so 64 must give expected[2], 59.337948. The last calibrated
// setting is 2016; 2048 is also a multiple of 32 but must hold zero.
TEST(BrioOffsetRev3, HoldsTheCalibratedValuesAtMultiplesOf32AndZeroElsewhere) {
  const float expected[64] = {
      61.253f,    60.295338f, 59.337948f, 58.380558f, 57.42317f,  56.46578f,  55.50839f,  54.551f,
      53.59361f,  52.636215f, 51.678825f, 50.721436f, 49.755753f, 48.798767f, 47.841503f, 46.87968f,
      45.911022f, 44.96625f,  44.013252f, 43.066303f, 42.104115f, 41.15472f,  40.203648f, 39.251904f,
      38.288017f, 37.3377f,   36.380795f, 35.427296f, 34.459137f, 33.499653f, 32.54067f,  31.580564f,
      30.613834f, 29.66417f,  28.713451f, 27.760946f, 26.79465f,  25.83615f,  24.87671f,  23.922522f,
      22.95273f,  21.995262f, 21.037258f, 20.077982f, 19.106958f, 18.148027f, 17.191732f, 16.232944f,
      15.257668f, 14.308929f, 13.359247f, 12.41076f,  11.449341f, 10.491915f, 9.544109f,  8.585503f,
      7.620551f,  6.677578f,  5.735593f,  4.790367f,  3.830601f,  2.877202f,  1.919593f,  0.965662f,
  };
  // The size is asserted first because the loop bound follows the table: a shorter table would
  // otherwise pass with fewer checks.
  ASSERT_EQ(cal::brioOffsetRev3.size(), 2049u);
  for (std::size_t s = 0; s < cal::brioOffsetRev3.size(); ++s) {
    SCOPED_TRACE(s);
    if (s % 32 == 0 && s <= 2016) {
      EXPECT_EQ(cal::brioOffsetRev3[s], expected[s / 32]);
      if (s > 0) {
        EXPECT_NEAR(cal::brioOffsetRev3[s - 32] - cal::brioOffsetRev3[s], 0.957, 0.02);
      }
    } else {
      EXPECT_EQ(cal::brioOffsetRev3[s], 0.0f);
    }
  }
}

// Calibrated settings run from 0 to 2040 in steps of 8, and 2048 holds zero. The first step is
// 262.85858 - 261.8607, about 0.998, just inside the lower bound of 0.99.
TEST(BrioOffsetRev4, HitsEveryCalibratedValueAndFallsAboutOnePerStepOf8) {
  const struct {
    std::size_t slow;
    float value;
  } knots[] = {{0, 262.85858f},   {8, 261.8607f},     {16, 260.86252f}, {1000, 136.3656f}, {1024, 133.28635f},
               {1656, 51.466125f}, {1664, 50.373074f}, {1800, 32.62348f}, {2000, 6.330509f}, {2040, 1.151962f}};
  for (const auto &k : knots) {
    SCOPED_TRACE(k.slow);
    EXPECT_EQ(cal::brioOffsetRev4[k.slow], k.value);
  }
  ASSERT_EQ(cal::brioOffsetRev4.size(), 2049u);
  for (std::size_t s = 0; s < cal::brioOffsetRev4.size(); ++s) {
    SCOPED_TRACE(s);
    if (s % 8 == 0 && s <= 2040) {
      // An offset of zero marks a setting without calibration, so a calibrated one must stay above
      // it, even the last at 1.151962.
      EXPECT_GT(cal::brioOffsetRev4[s], 0.0f);
      if (s > 0) {
        const float step = cal::brioOffsetRev4[s - 8] - cal::brioOffsetRev4[s];
        EXPECT_GT(step, 0.99f);
        EXPECT_LT(step, 1.10f);
      }
    } else {
      EXPECT_EQ(cal::brioOffsetRev4[s], 0.0f);
    }
  }
}

// Rows count from selector 1440 and columns from slow reading 1700. Selector 3100 at slow 2050 is
// therefore row 1660, column 350, with the value -2.635197.
TEST(BrioOffsetMatrix, HitsEveryCalibratedValue) {
  const int slows[11] = {1700, 1750, 1800, 1850, 1900, 1950, 1999, 2000, 2001, 2050, 2051};
  const struct {
    int selector;
    float values[11];
  } rows[] = {
      {1440, {70.01222f, 42.233868f, 22.247889f, 10.372304f, 4.186353f, 1.251063f, 0.015741f, 0, -0.015447f,
              -0.543319f, 0}},
      {2000, {87.89132f, 55.300762f, 31.008759f, 15.38553f, 6.504362f, 2.006693f, 0.026164f, 0, -0.025646f,
              -0.921269f, 0}},
      {3100, {128.51979f, 88.44412f, 56.188667f, 31.762552f, 15.111267f, 5.119181f, 0.070349f, 0, -0.0692f,
              -2.635197f, 0}},
      {3504, {149.69238f, 105.67539f, 69.470505f, 41.07345f, 20.527876f, 7.259037f, 0.102351f, 0, -0.100704f,
              -3.85861f, 0}},
  };
  for (const auto &r : rows) {
    const float *row = cal::brioOffsetMatrixRow(static_cast<std::size_t>(r.selector - 1440));
    for (int c = 0; c < 11; ++c) {
      SCOPED_TRACE(testing::Message() << "selector " << r.selector << " slow " << slows[c]);
      EXPECT_EQ(row[slows[c] - 1700], r.values[c]);
    }
  }
}

// The 2065 rows cover selectors 1440 to 3504, and the 352 columns cover slow readings 1700 to
// 2051. Column 300 is slow 2000, and column 351 is the closing zero, which is left out of the
// strict fall.
TEST(BrioOffsetMatrix, EveryRowFallsStrictlyThroughZeroAt2000AndEndsWithZero) {
  ASSERT_EQ(cal::kMatrixRows, 2065u);
  ASSERT_EQ(cal::kMatrixColumns, 352u);
  for (std::size_t r = 0; r < cal::kMatrixRows; ++r) {
    const float *row = cal::brioOffsetMatrixRow(r);
    for (std::size_t c = 1; c <= 350; ++c) {
      // The comparison is negated rather than written as >= so that a NaN entry also fails.
      if (!(row[c] < row[c - 1])) ADD_FAILURE() << "row " << r << " does not fall at column " << c;
    }
    for (std::size_t c = 301; c <= 350; ++c) {
      if (!(row[c] < 0.0f)) ADD_FAILURE() << "row " << r << " column " << c << " is not negative";
    }
    EXPECT_EQ(row[300], 0.0f) << "row " << r;
    EXPECT_EQ(row[351], 0.0f) << "row " << r;
  }
  // A row index past the end is the last row, never memory after it.
  EXPECT_EQ(cal::brioOffsetMatrixRow(cal::kMatrixRows), cal::brioOffsetMatrixRow(cal::kMatrixRows - 1));
}

// Entry s is the increment for the step from s + 9 down to s. The values are compared exactly
// because the characterization ladder sums them, and its tests expect exact sums.
TEST(CoraStepIncrements, HitsEveryCalibratedValueAndStaysWithinTheCalibratedBounds) {
  const struct {
    std::size_t index;
    double value;
  } knots[] = {{0, 1.03056461339211},    {1, 1.0272576268098},     {2, 1.02778448335524},
               {8, 1.03106674147221},    {9, 1.03134785697027},    {1000, 1.03183357725987},
               {2000, 1.03185778491186}, {3000, 1.03151700824921}, {4000, 1.00413287774698}};
  for (const auto &k : knots) {
    SCOPED_TRACE(k.index);
    EXPECT_EQ(cal::coraStepIncrements[k.index], k.value);
  }
  // The ladder from 1000 down to 955: four fixed steps, then this increment.
  EXPECT_EQ(0.7151 + 0.9019 + 0.9837 + 1.005 + cal::coraStepIncrements[955], 4.635748837550279);
  ASSERT_EQ(cal::coraStepIncrements.size(), 4001u);
  for (std::size_t s = 0; s < cal::coraStepIncrements.size(); ++s) {
    // Written as a negated range so that NaN counts as out of bounds.
    if (!(cal::coraStepIncrements[s] >= 1.00223958254118 && cal::coraStepIncrements[s] <= 1.09308431339621)) {
      ADD_FAILURE() << "increment " << s << " = " << cal::coraStepIncrements[s] << " is out of bounds";
    }
  }
}

TEST(BrioSegments, Rev4LinesJoinAtBothBoundsAndRev3LinesDoNot) {
  // Evaluates the lines on both sides of a bound at the bound itself and returns lower minus
  // upper. For revision 3 at -27.63 that is 1.35 + 27.63 * 0.2044 = 6.998 against 1.35 + 27.63 *
  // 0.3467 = 10.93, a jump of about -3.93.
  const auto join_gap = [](std::size_t set, std::size_t bound) {
    const double x = cal::brioSegmentBounds[set][bound];
    const auto &a = cal::brioSegmentLines[set][bound];
    const auto &b = cal::brioSegmentLines[set][bound + 1];
    return (double(a.intercept) + x * double(a.slope)) - (double(b.intercept) + x * double(b.slope));
  };
  // The tolerance leaves room for the single-precision coefficients, which do not meet exactly at
  // the bound.
  EXPECT_NEAR(join_gap(cal::kBrioRev4, 0), 0.0, 1e-5);
  EXPECT_NEAR(join_gap(cal::kBrioRev4, 1), 0.0, 1e-5);
  EXPECT_NEAR(join_gap(cal::kBrioRev3, 0), 6.998 - 10.93, 0.01);
  EXPECT_NEAR(join_gap(cal::kBrioRev3, 1), 1.476 - 0.271, 0.01);
}

// Independent evaluation of the documented model (scipy's PchipInterpolator,
// see tests/data/calibration/make_model_reference.py).
TEST(CalibrationModel, MatchesScipyEvaluationOfTheSameModel) {
  // Each fixture line starts with a table name, followed by the indexes and the expected value for
  // that table.
  std::ifstream in(TAVRIC_TEST_DATA_DIR "/calibration/model_reference.txt");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int compared = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string table;
    fields >> table;
    SCOPED_TRACE(line);
    if (table == "rev4") {
      std::size_t slow;
      float value;
      fields >> slow >> value;
      // The allowed difference is one single-precision step at the expected value, since two
      // evaluations of the same model may round the last bit differently.
      EXPECT_LE(std::fabs(cal::brioOffsetRev4[slow] - value), std::nextafter(value, 1e9f) - value);
    } else if (table == "step") {
      std::size_t s;
      double value;
      fields >> s >> value;
      // These entries are doubles near 1, where 1e-14 is a few dozen representable steps.
      EXPECT_NEAR(cal::coraStepIncrements[s], value, 1e-14);
    } else if (table == "matrix") {
      int selector, slow;
      float value;
      fields >> selector >> slow >> value;
      const float got = cal::brioOffsetMatrixRow(static_cast<std::size_t>(selector - 1440))[slow - 1700];
      // Matrix values pass through zero at slow 2000, where one float step becomes vanishingly
      // small. The extra 1e-7 keeps a tolerance there.
      EXPECT_LE(std::fabs(got - value), std::fabs(std::nextafter(value, 1e9f) - value) + 1e-7f);
    } else {
      // FAIL ends the test at once. A blank line lands here too, because the table name then stays
      // empty.
      FAIL() << "unknown table";
    }
    ++compared;
  }
  // An empty or cut-off fixture would run the loop without any failing comparison, so a minimum
  // number of compared lines is required.
  EXPECT_GT(compared, 300);
}

}  // namespace
