// What every command-line tool of the project does alike: --version, and a
// usage error exits 1 (CLI11's own exit codes, 105 to 109 and others, would
// otherwise leak out and collide with the tools' documented ones;
// docs/decoder.md has the table).
#ifndef TAVRIC_TOOLS_CLI_CLI_CONVENTIONS_H
#define TAVRIC_TOOLS_CLI_CLI_CONVENTIONS_H

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tavric/platform/version.h"
#include "tools/cli/time_range.h"

namespace tavric::cli {

constexpr int kExitUsage = 1;

// "NAME VERSION", and the library's own version when the tool runs with the
// shared library (it may be another build than the headers it was compiled with).
inline void addVersionFlag(CLI::App &app, const char *name, const char *libraryVersion = nullptr) {
  std::string text = std::string(name) + " " + TAVRIC_VERSION_STRING;
  if (libraryVersion != nullptr) text += std::string(" (libtavric ") + libraryVersion + ")";
  app.set_version_flag("--version", text, "print the version and exit");
}

// Validators for numeric options that say what is wrong with the text: not
// a number, not finite (CLI11's range checks let NaN through, since every
// comparison with it is false), or out of range. CLI11's own say "not in
// range" for a word, with the double's full range printed in digits.
// The finite number in text, or why it is none (empty when it is one).
inline std::string finiteNumber(const std::string &text, double &value) {
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0') return "'" + text + "' is not a number";
  if (!std::isfinite(value)) return "'" + text + "' is not a finite number";
  return std::string();
}

inline CLI::Validator numberIn(double lowest, double highest, bool wholeNumber = false) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        double value = 0.0;
        if (std::string why = finiteNumber(text, value); !why.empty()) return why;
        if (wholeNumber && value != std::floor(value)) return "'" + text + "' is not a whole number";
        if (value < lowest || value > highest) {
          char range[64];
          std::snprintf(range, sizeof range, "from %g to %g", lowest, highest);
          return text + " is out of range: " + range;
        }
        return std::string();
      },
      "NUMBER");
}

inline CLI::Validator positiveNumber() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        double value = 0.0;
        if (std::string why = finiteNumber(text, value); !why.empty()) return why;
        if (!(value > 0.0)) return text + " is not positive";
        return std::string();
      },
      "POSITIVE");
}

// A run start: a number within the tools' range (tools/cli/time_range.h).
inline CLI::Validator startTime() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        double value = 0.0;
        if (std::string why = finiteNumber(text, value); !why.empty()) return why;
        if (!startInRange(value)) {
          char range[96];
          std::snprintf(range, sizeof range, "after 0 (1970-01-01) and up to %.0f (2100-01-01)", kLatestStart);
          return text + " is not a start time the tools take: " + range;
        }
        return std::string();
      },
      "SECONDS");
}

// Parses the command line. Returns -1 when the tool goes on, else the exit
// code: 0 after --help or --version, kExitUsage after a usage error (CLI11
// has printed the message).
inline int parse(CLI::App &app, int argc, char **argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  return -1;
}

}  // namespace tavric::cli

#endif
