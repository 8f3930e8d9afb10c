// tavric-simulate: writes a simulated wristband recording as a packet stream
// file and its ground truth as CSV.
//
//   tavric-simulate --generation 4 --scenario walk --duration 300 --seed 7
//       (continued) --loss-rate 0.02 --packets walk.packets --truth walk.csv
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/cli_conventions.h"
#include "tools/simulator/simulator.h"
#ifdef TAVRIC_SIMULATE_RAW_LOG
#include "tools/simulator/raw_log.h"
#endif

namespace {

// Splits at the first colon and stores start and end, not start and length: "30:12.5" becomes {30,
// 42.5}. Only the form of the two numbers is checked here. On failure *out is left untouched and
// *why holds a message ready to print.
bool parseStretch(const std::string &text, tavric::sim::Interval *out, std::string *why) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *why = "off-wrist stretch '" + text + "' must be START:LENGTH in seconds";
    return false;
  }
  try {
    size_t used = 0;
    const double start = std::stod(text.substr(0, colon), &used);
    // std::stod stops quietly at the first character it cannot use, so the count of characters
    // read must reach the colon. For "12x:5" it reads 2 while the colon is at 3, which is refused.
    // An empty start makes std::stod itself throw, and the same handler catches both.
    if (used != colon) throw std::invalid_argument("start");
    const std::string rest = text.substr(colon + 1);
    const double length = std::stod(rest, &used);
    // The same test on the rest also refuses a second colon: "1:2:3" leaves "2:3", of which only 1
    // of 3 characters is read.
    if (used != rest.size()) throw std::invalid_argument("length");
    *out = {start, start + length};
  } catch (const std::exception &) {
    *why = "off-wrist stretch '" + text + "' must be START:LENGTH in seconds";
    return false;
  }
  return true;
}

}  // namespace

// Runs in a fixed order: read options, complete the Config, validate, simulate, write, then print
// the summary. Bad arguments found after parsing return kExitUsage before anything is simulated; a
// failed write returns 1.
int main(int argc, char **argv) {
  using namespace tavric::sim;
  CLI::App app{"Simulates a wear period of a wristband of generation 2, 3 or 4 and writes its notification packets "
               "(packet stream file) and the ground truth (CSV: time_s,kind,value)."};
  Config c;
  std::string scenario = "rest", packets, truth, rawLog;
  std::vector<double> breathingDepths;
  // 0 means the option was not given. Keeping that apart from 16 lets the generation check below
  // refuse an explicit 16 without refusing the default.
  int edaRate = 0;
  std::vector<std::string> stretches;
  bool summary = false;
  app.add_option("-g,--generation", c.generation, "wristband generation")->check(tavric::cli::numberIn(2, 4, true));
  app.add_option("--eda-rate", edaRate, "EDA samples per second on generation 4: 16 (default) or 4")
      ->check(tavric::cli::numberIn(4, 16, true) & CLI::IsMember({4, 16}));
  app.add_option("-d,--duration", c.durationSeconds, "length of the recording in seconds (1..86400)")
      ->default_val(300.0)
      ->check(tavric::cli::numberIn(1.0, 86400.0));
  app.add_option("-s,--scenario", scenario, "rest, walk, run or mixed (rest, walk, run, rest, with a stretch off the wrist)")
      ->check(CLI::IsMember({"rest", "walk", "run", "mixed"}));
  app.add_option("--seed", c.seed, "seed of every random choice (same seed, same recording)")
      ->check(tavric::cli::numberIn(0, 18446744073709551615.0, true));
  app.add_option("--loss-rate", c.lossRate, "probability that a packet is lost (0..0.5)")
      ->check(tavric::cli::numberIn(0.0, 0.5));
  app.add_option("--repeat-rate", c.repeatRate, "probability that a packet arrives twice (0..0.5)")
      ->check(tavric::cli::numberIn(0.0, 0.5));
  // Collected as text because each entry needs parseStretch, which runs after parsing.
  app.add_option("--off-wrist", stretches, "a stretch off the wrist, START:LENGTH in seconds (repeatable)");
  app.add_option("--tag", c.tagTimes, "time of a tag press in seconds (repeatable)")
      ->check(tavric::cli::numberIn(0.0, 86400.0));
  app.add_option("--start-time", c.startTime, "recording start, seconds since 1970")
      ->check(tavric::cli::numberIn(0.0, tavric::cli::kLatestStart));
  // Zero is excluded because sequence numbers start at 1: nextSequence(255, 255) gives 255 % 255 +
  // 1 = 1.
  app.add_option("--first-sequence", c.firstSequence, "first sequence number of the BVP, EDA and acceleration streams "
                                                      "(1..255; default: chosen by the seed)")
      ->check(tavric::cli::numberIn(1, 255, true));
  // 0 is a real temperature here, not an off switch: skinTemperature holds any value from 0 up and
  // lets the band warm only when the field is negative.
  app.add_option("--skin-temperature", c.skinTemperature,
                 "hold the skin temperature at this value, deg C (default: the band warms up on the wrist)")
      ->check(tavric::cli::numberIn(0.0, 45.0));
  app.add_option("--battery-level", c.batteryLevel,
                 "hold the battery at this level, 0..1 (default: chosen by the seed, draining 4 % an hour)")
      ->check(tavric::cli::numberIn(0.0, 1.0));
  app.add_option("--motion-coupling", c.motionCoupling,
                 "how much arm movement reaches the optical signal: 1 (default) as worn, 0 still optics (0..2)")
      ->check(tavric::cli::numberIn(0.0, 2.0));
  // The range starts at 0 because 0 turns pacing off, so this check does not itself apply the
  // lower limit of 30 named in the help.
  app.add_option("--paced-heart-rate", c.pacedHeartRate,
                 "hold the heart at this rate, beats per minute, whatever the activity (30..200; default 0: the "
                 "wearer's own heart)")
      ->check(tavric::cli::numberIn(0.0, 200.0));
  // placeOffWrist cuts this at the duration: a donning of 400 in a 300 s recording gives one
  // stretch from 0 to 300.
  app.add_option("--donning", c.donning,
                 "time the band settles on the wrist, s (default 0.8; past the end: off the wrist all along)")
      ->check(tavric::cli::numberIn(0.0, 86400.0));
  // Shifts draw from their own random stream, so changing this rate leaves the seed's tonic level
  // and responses as they were.
  app.add_option("--eda-band-shifts", c.edaBandShiftsPerMinute,
                 "band shifts on the skin per minute: contact steps held 1-6 s and presses of 0.2-0.6 s in the "
                 "conductance (default 0: none)")
      ->check(tavric::cli::numberIn(0.0, 30.0));
  app.add_flag("--eda-truth", c.edaTruthRows,
               "also write the skin conductance truth: responses (scr: onset, amplitude uS), the tonic level at "
               "every EDA sample (eda_tonic) and band shifts (band_shift: start, length s)");
  app.add_option("--breathing-rate", c.breathingRate,
                 "breathe at this rate, breaths per minute, whatever the activity (4..60; default 0: the activity's; "
                 "listed in the truth file)")
      ->check(tavric::cli::numberIn(0.0, 60.0));
  app.add_flag("--breathing-truth", c.breathingTruthRows,
               "also list the breathing rate once a second (breath_rate) when the activity sets it");
  app.add_option("--breathing-depths", breathingDepths,
                 "how far breathing swings the optical baseline (of the pulse amplitude), the pulse amplitude and the "
                 "beat interval, three fractions (default: 0.08 0.08 and the activity's arrhythmia)")
      ->expected(3);
  auto *packetsOption = app.add_option("-o,--packets", packets, "packet stream file to write");
  app.add_option("-t,--truth", truth, "ground-truth CSV to write");
#ifdef TAVRIC_SIMULATE_RAW_LOG
  auto *rawLogOption = app.add_option("--raw-log", rawLog,
                                      "raw packet log to write, <deviceId>_<runName>.log: the bytes a streaming run "
                                      "of the library logs for these packets (replaces the file)");
  packetsOption->required(false);
  // CLI11 runs this callback as part of parsing, so the thrown error is handled like its own
  // missing-option errors. Either output is enough; giving both is allowed.
  app.callback([&] {
    if (packetsOption->count() == 0 && rawLogOption->count() == 0) {
      throw CLI::RequiredError("--packets or --raw-log");
    }
  });
#else
  packetsOption->required();
#endif
  app.add_flag("--summary", summary, "print what was simulated");
  tavric::cli::addVersionFlag(app, "tavric-simulate");
  // A negative code means carry on; zero or more is an exit status to return at once.
  if (const int code = tavric::cli::parse(app, argc, argv); code >= 0) return code;
  // The vector is empty when the option is absent. The Config fields then keep their defaults, and
  // a negative depth makes the body model use its own figure.
  if (breathingDepths.size() == 3) {
    c.breathingBaselineDepth = breathingDepths[0];
    c.breathingAmplitudeDepth = breathingDepths[1];
    c.breathingIntervalDepth = breathingDepths[2];
  }

  // This depends on two options, so it has to wait until both are read.
  if (edaRate == 16 && c.generation != 4) {
    std::fprintf(stderr, "tavric-simulate: --eda-rate 16 exists on generation 4 only\n");
    return tavric::cli::kExitUsage;
  }
  // Both 0 (not given) and 16 select the 16 Hz format; only 4 selects the pairs format.
  // edaReadings consults the flag for generation 4 alone.
  c.eda16Hz = edaRate != 4;
  parseScenario(scenario, &c.scenario);
  for (const std::string &s : stretches) {
    Interval i;
    std::string why;
    if (!parseStretch(s, &i, &why)) {
      std::fprintf(stderr, "tavric-simulate: %s\n", why.c_str());
      return tavric::cli::kExitUsage;
    }
    c.offWrist.push_back(i);
  }
  // Must follow the loop above so that the off-wrist stretches are part of what is validated. An
  // empty string means the configuration is accepted.
  const std::string why = validate(c);
  if (!why.empty()) {
    std::fprintf(stderr, "tavric-simulate: %s\n", why.c_str());
    return tavric::cli::kExitUsage;
  }
  const Recording r = simulate(c);
  std::string failure;
  // An empty path skips its writer. The chain stops at the first failure, so the message belongs
  // to that writer, and a packet file already written stays in place when the truth file fails.
  bool written = (packets.empty() || writePacketStream(r, packets, &failure)) &&
                 (truth.empty() || writeTruthCsv(r, truth, &failure));
#ifdef TAVRIC_SIMULATE_RAW_LOG
  written = written && (rawLog.empty() || writeRawLog(r, rawLog, &failure));
#endif
  if (!written) {
    std::fprintf(stderr, "tavric-simulate: %s\n", failure.c_str());
    return 1;
  }
  if (summary) {
    // Losses a decoder can count are the total minus the unseen ones: 10 lost with 2 unseen prints
    // 8. The seed is cast because %llu needs unsigned long long, which uint64_t is not on every
    // platform.
    std::printf(
        "generation %d, %s, %.0f s, seed %llu: %zu packets (%d sent, %d lost, %d of them in the sequence "
        "numbers a decoder counts, %d repeated), %zu beats, "
        "%zu steps, %d saturated BVP deltas, %d clipped acceleration values, %d EDA samples out of range\n",
        c.generation, scenarioName(c.scenario), c.durationSeconds, static_cast<unsigned long long>(c.seed),
        r.packets.size(), r.stats.packets, r.stats.lost, r.stats.lost - r.stats.lostUnseen, r.stats.repeated,
        r.truth.beatTimes.size(), r.truth.stepTimes.size(), r.stats.bvpSaturatedDeltas, r.stats.accClipped,
        r.stats.edaOutOfRange);
  }
  return 0;
}
