// Reads the reference files written by tests/data/numerics/generate_fixtures.py:
// "case NAME" starts a case, "KEY v1 v2 ..." lines fill it.
#ifndef TAVRIC_TESTS_NUMERICS_FIXTURE_READER_H
#define TAVRIC_TESTS_NUMERICS_FIXTURE_READER_H

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tavric_test {

// Parses line-based reference data into named cases, each a map from a key to a row of doubles, so
// a test can walk the cases in file order and look rows up by key; at() throws std::out_of_range
// for a key the case lacks.
struct FixtureCase {
  std::string name;
  std::map<std::string, std::vector<double>> rows;
  const std::vector<double> &at(const std::string &key) const { return rows.at(key); }
};

inline std::vector<FixtureCase> readFixture(const std::string &file) {
  std::vector<FixtureCase> cases;
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/numerics/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "case") {
      cases.emplace_back();
      fields >> cases.back().name;
      continue;
    }
    if (cases.empty()) continue;
    // A key repeated within one case extends its row, and a key without numbers leaves an empty
    // one.
    std::vector<double> &values = cases.back().rows[key];
    std::string token;
    while (fields >> token) values.push_back(std::stod(token));
  }
  return cases;
}

}  // namespace tavric_test

#endif
