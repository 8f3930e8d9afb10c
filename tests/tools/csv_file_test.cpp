// The CSV writer's number formatting at the edges a corrupt clock can reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
