// The CSV writer's number formatting at the edges a corrupt clock can reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "csv_file.h"

namespace {

std::string written(double time) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tavric_csv_" + std::to_string(::getpid()) + ".csv")).string();
  tavric::decoder::CsvFile csv;
  std::string why;
  EXPECT_TRUE(csv.open(path, "time,x", why)) << why;
  csv.beginRow(time);
  csv.addInt(7);
  csv.endRow();
  EXPECT_TRUE(csv.close(why)) << why;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  return text.str();
}

TEST(CsvFile, TimesAreWrittenWithSixDecimalsOrInFullWhenTooLarge) {
  const struct {
    double time;
    const char *row;
  } cases[] = {
      {1700000000.25, "1700000000.250000,7\n"},
      {-0.5, "-0.500000,7\n"},
      // Six decimals of 1e300 do not fit the row buffer; the shortest form does.
      {1e300, "1e+300,7\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(written(c.time), std::string("time,x\n") + c.row);
  }
}

// The exact fast path for run times against to_chars itself, where the two
// could part: ties at half a microsecond (k/128 s, k/2^20 s), rounding up
// into the next second, the ends of the exact range, and a sweep of times at
// the sample rates over a day from a present date.
TEST(CsvFile, TimesRoundExactlyAsToCharsDoes) {
  std::vector<double> times = {1.0, 1.0000005, 1.0000015, 0.9999995, 1.9999995, 5.9999997, 1700000000.0000005,
                               1700000000.9999995, 4503599627370495.5, 4503599627370496.0, 9007199254740991.0,
                               0.5, 0.0, -3.25, 1e300, std::nextafter(1.0, 2.0), std::nextafter(2.0, 1.0)};
  for (int k = 0; k < 4096; ++k) {
    times.push_back(1700000000.0 + k / 128.0);
    times.push_back(1.0 + k / 1048576.0);
    times.push_back(std::ldexp(static_cast<double>(2 * k + 1), -21) + 3.0);
  }
  for (double rate : {64.0, 32.0, 16.0, 4.0, 0.05, 10.0 / 3.0}) {
    for (long long k = 0; k < 86400 * 64; k += 997) times.push_back(1700000000.123 + static_cast<double>(k) / rate);
  }
  for (double t : times) {
    char expected[64];
    auto r = std::to_chars(expected, expected + 48, t, std::chars_format::fixed, 6);
    if (r.ec != std::errc{}) r = std::to_chars(expected, expected + 48, t);
    char got[64];
    char *end = tavric::decoder::formatTime(got, t);
    ASSERT_EQ(std::string(got, end), std::string(expected, r.ptr)) << std::hexfloat << t;
  }
}

// The error of the write that failed, not whatever errno holds at close
// (code in between may have cleared it: "failed: Success").
TEST(CsvFile, AFailedWriteReportsItsOwnError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  tavric::decoder::CsvFile csv;
  std::string why;
  ASSERT_TRUE(csv.open("/dev/full", "time,x", why)) << why;
  for (int i = 0; i < 200000; ++i) {
    csv.beginRow(1.7e9 + i);
    csv.addInt(i);
    csv.endRow();
  }
  errno = 0;
  EXPECT_FALSE(csv.close(why));
  EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
}

}  // namespace
