// The run start times every tool of the project accepts, in seconds since
// 1970 UTC: after 1970-01-01 and up to 2100-01-01. Within it a double still
// resolves a sample period of the fastest stream, and a run of many days
// stays inside what the robust analytics date (they drop times past 1e11 s);
// far later starts would date every sample alike, or leave the robust files
// empty while saying nothing.
#ifndef TAVRIC_TOOLS_CLI_TIME_RANGE_H
#define TAVRIC_TOOLS_CLI_TIME_RANGE_H

namespace tavric::cli {

inline constexpr double kLatestStart = 4102444800.0;  // 2100-01-01T00:00:00Z

inline bool startInRange(double seconds) { return seconds > 0.0 && seconds <= kLatestStart; }

}  // namespace tavric::cli

#endif
