#include "tools/simulator/front_end.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "tools/simulator/physiology.h"

namespace tavric::sim {
namespace {

// Volts per count of the fast reading (an ADC of 2.7 V over 1024 counts),
// the reading standing for the middle of its count.
constexpr double kVoltsPerCount = 2.7 / 1024.0;
double voltsOf(int fast) { return (fast + 0.5) * kVoltsPerCount; }

// Generation 4. With the electrodes open the front end reads this count at
// its initial setting; every step of 9 down in the setting subtracts one more
// rung of the characterization ladder. Only the rungs below kCoraInitialSlow
// are used, and all of them are fixed by the calibration: four fixed first
// steps and the step increments 9 and 0 of the ladder data.
constexpr int kCoraOpenCount = 967;
constexpr int kCoraRungs = 7;
std::array<double, kCoraRungs> coraLadder() {
  std::array<double, kCoraRungs> l{};
  const double steps[kCoraRungs - 1] = {0.7151, 0.9019, 0.9837, 1.005, 1.03134785697027, 1.03056461339211};
  for (int m = 1; m < kCoraRungs; ++m) l[static_cast<size_t>(m)] = l[static_cast<size_t>(m - 1)] + steps[m - 1];
  return l;
}

// Generation 3, calibration set of revisions other than 3 and 4 at the
// default row: offsets of the two settings used, and the line that maps the
// offset-corrected voltage to conductance.
constexpr float kBrioOffsets[] = {5.119181f, 15.111267f};
constexpr float kBrioSlope = -0.3651619f, kBrioIntercept = 1.3289974f;

// Generation-4 battery percentages by runs of raw readings. The library has
// the same table; this copy is kept apart on purpose, written from the packet
// formats, so that the round-trip tests check the library's table instead of
// repeating it.
struct BatteryRun {
  int first, last, percent;
};
constexpr BatteryRun kCoraBattery[] = {
    {758, 772, 0},   {773, 790, 1},   {791, 806, 2},   {807, 815, 3},   {816, 821, 4},   {822, 824, 5},
    {825, 827, 6},   {828, 829, 7},   {830, 831, 8},   {832, 833, 9},   {834, 835, 10},  {836, 837, 11},
    {838, 839, 12},  {840, 842, 13},  {843, 844, 14},  {845, 847, 15},  {848, 849, 16},  {850, 851, 17},
    {852, 854, 18},  {855, 856, 19},  {857, 859, 20},  {860, 861, 21},  {862, 863, 22},  {864, 866, 23},
    {867, 868, 24},  {869, 871, 25},  {872, 873, 26},  {874, 875, 27},  {876, 878, 28},  {879, 879, 29},
    {880, 882, 30},  {883, 883, 31},  {884, 885, 32},  {886, 887, 33},  {888, 888, 34},  {889, 889, 35},
    {890, 890, 36},  {891, 891, 37},  {892, 892, 39},  {893, 893, 40},  {894, 894, 42},  {895, 895, 43},
    {896, 896, 45},  {897, 897, 46},  {898, 898, 48},  {899, 899, 49},  {900, 900, 51},  {901, 901, 52},
    {902, 902, 54},  {903, 903, 55},  {904, 904, 57},  {905, 905, 58},  {906, 907, 59},  {908, 909, 60},
    {910, 911, 61},  {912, 912, 62},  {913, 914, 63},  {915, 916, 64},  {917, 917, 65},  {918, 920, 66},
    {921, 922, 67},  {923, 924, 68},  {925, 925, 69},  {926, 927, 70},  {928, 929, 71},  {930, 930, 72},
    {931, 932, 73},  {933, 934, 74},  {935, 936, 75},  {937, 938, 76},  {939, 940, 77},  {941, 942, 78},
    {943, 944, 79},  {945, 946, 80},  {947, 948, 81},  {949, 950, 82},  {951, 951, 83},  {952, 954, 84},
    {955, 956, 85},  {957, 958, 86},  {959, 960, 87},  {961, 962, 88},  {963, 965, 89},  {966, 967, 90},
    {968, 969, 91},  {970, 972, 92},  {973, 974, 93},  {975, 976, 94},  {977, 978, 95},  {979, 981, 96},
    {982, 983, 97},  {984, 986, 98},  {987, 989, 99},  {990, 1001, 100},
};

}  // namespace

EdaReadings edaReadings(const Config &c, const std::vector<double> &conductance, uint64_t seed) {
  EdaReadings out;
  if (c.generation != 3 && c.generation != 4) return out;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> adcNoise(0.0, 0.4);
  out.pairs.reserve(conductance.size());
  auto quantize = [&](double volts, int top) {
    const double count = std::round(volts / kVoltsPerCount - 0.5 + adcNoise(rng));
    const bool clipped = count < 0 || count > top;
    if (clipped) ++out.outOfRange;
    return static_cast<int>(std::clamp(count, 0.0, static_cast<double>(top)));
  };
  if (c.generation == 4) {
    const std::array<double, kCoraRungs> ladder = coraLadder();
    const double baseline = static_cast<float>(voltsOf(kCoraOpenCount));
    const double perSiemens = (baseline + 42.08) / 21.28;
    int rung = 0;
    for (size_t k = 0; k < conductance.size(); ++k) {
      const double corrected = baseline - conductance[k] * perSiemens;
      if (k == 0) {
        out.pairs.push_back({kCoraOpenCount, kCoraInitialSlow});
        continue;
      }
      // The 16 Hz format moves the setting by one step per sample; the pairs
      // format carries it whole, so the front end may jump to the right step.
      for (int moves = 0; moves < (c.eda16Hz ? 1 : kCoraRungs); ++moves) {
        const double v = corrected + ladder[static_cast<size_t>(rung)];
        if (v < 60 * kVoltsPerCount && rung + 1 < kCoraRungs) ++rung;
        else if (v > 990 * kVoltsPerCount && rung > 0) --rung;
        else break;
      }
      const int fast = quantize(corrected + ladder[static_cast<size_t>(rung)], 1023);
      out.pairs.push_back({fast, kCoraInitialSlow - 9 * rung});
    }
    return out;
  }
  int setting = 0;
  for (double g : conductance) {
    const double x = (g - static_cast<double>(kBrioIntercept)) / static_cast<double>(kBrioSlope);
    const double v = x + static_cast<double>(kBrioOffsets[setting]);
    if (setting == 0 && v < 150 * kVoltsPerCount) setting = 1;
    else if (setting == 1 && v > 4000 * kVoltsPerCount) setting = 0;
    const int fast = quantize(x + static_cast<double>(kBrioOffsets[setting]), 4095);
    out.pairs.push_back({fast, kBrioSlowSettings[setting]});
  }
  return out;
}

int batteryRaw(int generation, double level) {
  if (generation == 4) {
    const int percent = static_cast<int>(std::lround(std::clamp(level, 0.0, 1.0) * 100));
    const BatteryRun *best = &kCoraBattery[0];
    for (const BatteryRun &r : kCoraBattery) {
      if (std::abs(r.percent - percent) < std::abs(best->percent - percent)) best = &r;
    }
    return (best->first + best->last) / 2;
  }
  const double l = std::clamp(level, 0.1, 1.0);
  return static_cast<int>(std::lround(690 + (l - 0.1) / 0.9 * 89));
}

double batteryLevelOfRaw(int generation, int raw) {
  if (generation == 4) {
    const int r = std::clamp(raw, 758, 1001);
    for (const BatteryRun &run : kCoraBattery) {
      if (r >= run.first && r <= run.last) return run.percent / 100.0;
    }
    return 0;
  }
  double level;
  if (raw > 779) level = 1.0;
  else if (raw >= 690) level = (raw - 690) / 90.0 * 0.9 + 0.1;
  else level = (raw - 630) / 60.0 * 0.09 + 0.01;
  level = std::min(1.0, static_cast<double>(static_cast<float>(level)));
  return level < 0.01 ? 0.01 : level;
}

int temperatureRaw(double celsius) {
  return static_cast<int>(std::clamp(std::lround((celsius + 273.15) / 0.02), -32768L, 32767L));
}

}  // namespace tavric::sim
