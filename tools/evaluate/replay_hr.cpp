// tavric-replay-hr: replays one recording through the motion-robust heart-rate
// tracker once per settings point, without the packets and the decoder, so
// that a settings search (tools/evaluate/select_hr.py) costs the tracker's
// time alone.
//
//   tavric-replay-hr RECORDING.bin GRID.txt
//   tavric-replay-hr --defaults
//   tavric-replay-hr --check GRID.txt
//
// RECORDING.bin: the layout of tests/data/robust/encode_wrist.py ("TVWRIST1",
// the band's optical value at 64 Hz, sample k at (k + 1) / 64 s, acceleration
// in g at 32 Hz, sample j at (j + 1) / 32 s, then the reference). The optical
// value goes in as tavric-encode-recording's packets carry it (in whole
// counts from the first sample through the band's 7-bit delta coder, whose
// clamping a jump can hit; whole packets of 11 optical and 6 acceleration
// samples only), and the streams are dated from kStart, as the decoder dates
// a recording. (The tracker's band-pass starts from rest: a level of 24000
// counts would ring through the first windows.)
//
// GRID.txt: one settings point per line, `name=value` pairs of
// HrTrackerParams fields separated by blanks (an empty line: the defaults).
//
// Output, one line each: `steps TIME CADENCE_SPM` for every report of the
// step counter (the arm swing the lock share is measured against), then
// `hr POINT TIME BPM CONFIDENCE STATUS` for every report of the tracker at
// grid point POINT (0-based), times less kStart. --defaults prints the
// tracker's default value of every field a grid may name. --check replays
// nothing: it prints `LINE REASON` for every line of GRID.txt the tracker
// would refuse, so that a bad value is named before any recording is read.
//
// Exit codes (docs/decoder.md): 0 replayed (or checked, or printed), 1 usage,
// a grid that cannot be read or holds a setting the tracker refuses, or the
// output that could not be written, 2 a recording that is not a readable
// TVWRIST1 file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tavric/platform/version.h"
#include "tavric/robust/cadence.h"
#include "tavric/robust/hr_tracker.h"
#include "tavric/robust/hr_tracker_internal.h"
#include "tools/simulator/packet_encoders.h"

namespace {

using tavric::robust::HrTrackerParams;

constexpr double kStart = 1700000000.0;
constexpr double kPpgRate = 64.0;
constexpr double kAccRate = 32.0;
constexpr size_t kOpticalPerPacket = 11;
constexpr size_t kMotionPerPacket = 6;

using Field = std::variant<double HrTrackerParams::*, int HrTrackerParams::*, bool HrTrackerParams::*>;
struct Named {
  const char *name;
  Field field;
};

#define TAVRIC_FIELD(f) \
  { #f, &HrTrackerParams::f }
const Named kFields[] = {
    TAVRIC_FIELD(highPassHz),
    TAVRIC_FIELD(lowPassHz),
    TAVRIC_FIELD(lags),
    TAVRIC_FIELD(leads),
    TAVRIC_FIELD(ridge),
    TAVRIC_FIELD(cancel),
    TAVRIC_FIELD(harmonicWeight),
    TAVRIC_FIELD(pairWeight),
    TAVRIC_FIELD(emissionFloor),
    TAVRIC_FIELD(sigmaBpm),
    TAVRIC_FIELD(maxJumpBpm),
    TAVRIC_FIELD(teleportCost),
    TAVRIC_FIELD(acquisitionSteps),
    TAVRIC_FIELD(acquisitionJumpBpm),
    TAVRIC_FIELD(motionMinG),
    TAVRIC_FIELD(motionMaskBpm),
    TAVRIC_FIELD(motionSupportBpm),
    TAVRIC_FIELD(motionPenalty),
    TAVRIC_FIELD(motionCombHarmonics),
    TAVRIC_FIELD(combPenalty),
    TAVRIC_FIELD(combMaskBpm),
    TAVRIC_FIELD(swingPenalty),
    TAVRIC_FIELD(swingMaskBpm),
    TAVRIC_FIELD(swingDoubleShare),
    TAVRIC_FIELD(combHarmonicsOnly),
    TAVRIC_FIELD(stepHypothesis),
    TAVRIC_FIELD(swingBelow),
    TAVRIC_FIELD(linesOnAxes),
    TAVRIC_FIELD(supportedFill),
    TAVRIC_FIELD(stepFill),
    TAVRIC_FIELD(stepHoldFill),
    TAVRIC_FIELD(gaitMinG),
    TAVRIC_FIELD(offStepMemory),
    TAVRIC_FIELD(offStepRidge),
    TAVRIC_FIELD(stepTransferFloor),
    TAVRIC_FIELD(stepTransferFull),
    TAVRIC_FIELD(lowQuality),
    TAVRIC_FIELD(acquireQuality),
    TAVRIC_FIELD(acquireSteps),
    TAVRIC_FIELD(acquireMoveBpm),
    TAVRIC_FIELD(acquireMaxSteps),
    TAVRIC_FIELD(onLineConfidence),
    TAVRIC_FIELD(pedalSteps),
    TAVRIC_FIELD(pedalMaxG),
    TAVRIC_FIELD(pedalStayG),
    TAVRIC_FIELD(pedalDoubledWeight),
    TAVRIC_FIELD(pedalVerifyShare),
};
#undef TAVRIC_FIELD

const Named *findField(const std::string &name) {
  for (const Named &n : kFields)
    if (name == n.name) return &n;
  return nullptr;
}

// Sets one field from its text; the reason it cannot (nullptr when set).
const char *assign(HrTrackerParams *q, const std::string &name, const std::string &text) {
  const Named *n = findField(name);
  if (n == nullptr) return "not a setting of the tracker";
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') return "not a number";
  if (!std::isfinite(v)) return "not a finite number";
  if (auto *d = std::get_if<double HrTrackerParams::*>(&n->field)) {
    q->**d = v;
  } else if (auto *i = std::get_if<int HrTrackerParams::*>(&n->field)) {
    if (v != std::floor(v) || std::fabs(v) > 1e6) return "not a whole number";
    q->**i = static_cast<int>(v);
  } else {
    if (v != 0 && v != 1) return "not 0 or 1";
    q->*std::get<bool HrTrackerParams::*>(n->field) = v != 0;
  }
  return nullptr;
}

std::string valueText(const HrTrackerParams &q, const Named &n) {
  char buf[64];
  if (auto *d = std::get_if<double HrTrackerParams::*>(&n.field))
    std::snprintf(buf, sizeof(buf), "%.15g", q.**d);
  else if (auto *i = std::get_if<int HrTrackerParams::*>(&n.field))
    std::snprintf(buf, sizeof(buf), "%d", q.**i);
  else
    std::snprintf(buf, sizeof(buf), "%d", q.*std::get<bool HrTrackerParams::*>(n.field) ? 1 : 0);
  return buf;
}

struct Recording {
  std::vector<float> ppg, acc;
};

bool readRecording(const std::string &path, Recording *out) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::rewind(f);
  char magic[8];
  int32_t h[4];
  bool ok = size > 0 && std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, "TVWRIST1", 8) == 0 &&
            std::fread(h, sizeof(int32_t), 4, f) == 4 && h[0] > 0 && h[1] > 0;
  // The counts are bounded by the file before anything is allocated for them.
  ok = ok && (static_cast<uint64_t>(h[0]) + 3 * static_cast<uint64_t>(h[1])) * 4 + 24 <= static_cast<uint64_t>(size);
  if (ok) {
    out->ppg.resize(static_cast<size_t>(h[0]));
    out->acc.resize(static_cast<size_t>(h[1]) * 3);
    ok = std::fread(out->ppg.data(), 4, out->ppg.size(), f) == out->ppg.size() &&
         std::fread(out->acc.data(), 4, out->acc.size(), f) == out->acc.size();
  }
  std::fclose(f);
  return ok;
}

// One settings point from a line of GRID.txt; the reason it is refused
// (empty when it is not).
std::string readPoint(const std::string &line, HrTrackerParams *q) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return word + ": not name=value";
    if (const char *why = assign(q, word.substr(0, eq), word.substr(eq + 1))) return word + ": " + why;
  }
  RobustHrTracker *t = nullptr;
  RobustHrTracker_init(&t, kPpgRate, kAccRate);
  if (t == nullptr) return "no memory for a tracker";
  const bool taken = tavric::robust::setHrTrackerParams(t, *q);
  RobustHrTracker_dealloc(t);
  return taken ? std::string() : "a value is out of the tracker's range";
}

bool readGrid(const std::string &path, std::vector<HrTrackerParams> *points, std::string *why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot open " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    HrTrackerParams q;
    if (std::string refused = readPoint(line, &q); !refused.empty()) {
      *why = path + ":" + std::to_string(number) + ": " + refused;
      return false;
    }
    points->push_back(q);
  }
  if (points->empty()) *why = path + " holds no settings point";
  return !points->empty();
}

// --check: every refused line of the grid, as `LINE REASON`.
int checkGrid(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "tavric-replay-hr: cannot open %s\n", path.c_str());
    return 1;
  }
  std::string line;
  bool refused = false;
  for (int number = 1; std::getline(in, line); ++number) {
    HrTrackerParams q;
    if (std::string why = readPoint(line, &q); !why.empty()) {
      std::printf("%d %s\n", number, why.c_str());
      refused = true;
    }
  }
  return std::fflush(stdout) == 0 && !refused ? 0 : 1;
}

struct Sink {
  int point = 0;
};

void onHr(void *userData, double time, float hrBpm, float confidence, int status) {
  const Sink *s = static_cast<const Sink *>(userData);
  std::printf("hr %d %.4f %.4f %.4f %d\n", s->point, time - kStart, hrBpm, confidence, status);
}

void onSteps(void *, double time, int32_t, float cadenceSpm) {
  std::printf("steps %.4f %.3f\n", time - kStart, cadenceSpm);
}

// Both streams in time order, as the band's packets interleave them.
template <typename Ppg, typename Acc>
void feed(const Recording &r, Ppg ppg, Acc acc) {
  const size_t nPpg = r.ppg.size() / kOpticalPerPacket * kOpticalPerPacket;
  const size_t nAcc = r.acc.size() / 3 / kMotionPerPacket * kMotionPerPacket;
  tavric::sim::DeltaCoder green;
  size_t k = 0, j = 0;
  while (k < nPpg || j < nAcc) {
    const double tp = (k + 1) / kPpgRate, ta = (j + 1) / kAccRate;
    if (j >= nAcc || (k < nPpg && tp <= ta)) {
      green.next(std::lround(static_cast<double>(r.ppg[k]) - r.ppg[0]));
      ppg(static_cast<float>(green.sum()), kStart + tp);
      ++k;
    } else {
      acc(&r.acc[3 * j], kStart + ta);
      ++j;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *usage = "usage: tavric-replay-hr RECORDING.bin GRID.txt | --defaults | --check GRID.txt\n";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "%s\nReplays a TVWRIST1 recording through the heart-rate tracker once per settings point of\n"
        "GRID.txt (one line each, name=value pairs of HrTrackerParams fields); the helper of\n"
        "tavric-select-hr.\n  --defaults        print the default value of every setting\n"
        "  --check GRID.txt  print `LINE REASON` for every line the tracker would refuse\n"
        "  --version         print the version\n",
        usage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavric-replay-hr %s\n", TAVRIC_VERSION_STRING);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--defaults") == 0) {
    const HrTrackerParams d;
    for (const Named &n : kFields) std::printf("%s=%s\n", n.name, valueText(d, n).c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return checkGrid(argv[2]);
  if (argc != 3 || argv[1][0] == '-') {
    std::fputs(usage, stderr);
    return 1;
  }
  Recording r;
  if (!readRecording(argv[1], &r)) {
    std::fprintf(stderr, "tavric-replay-hr: %s is not a readable TVWRIST1 recording\n", argv[1]);
    return 2;
  }
  std::vector<HrTrackerParams> points;
  std::string why;
  if (!readGrid(argv[2], &points, &why)) {
    std::fprintf(stderr, "tavric-replay-hr: %s\n", why.c_str());
    return 1;
  }

  RobustCadence *cadence = nullptr;
  RobustCadence_init(&cadence, kAccRate);
  if (cadence == nullptr) {
    std::fprintf(stderr, "tavric-replay-hr: no memory for the step counter\n");
    return 1;
  }
  RobustCadence_setCallback(cadence, onSteps, nullptr);
  feed(
      r, [](float, double) {},
      [&](const float *a, double t) { RobustCadence_addAcc(cadence, a[0], a[1], a[2], t, 0); });
  RobustCadence_finish(cadence);
  RobustCadence_dealloc(cadence);

  for (size_t i = 0; i < points.size(); ++i) {
    RobustHrTracker *t = nullptr;
    RobustHrTracker_init(&t, kPpgRate, kAccRate);
    // readGrid has set these settings on a tracker already.
    if (t == nullptr || !tavric::robust::setHrTrackerParams(t, points[i])) {
      std::fprintf(stderr, "tavric-replay-hr: %s:%zu: refused by the tracker\n", argv[2], i + 1);
      RobustHrTracker_dealloc(t);
      return 1;
    }
    Sink sink{static_cast<int>(i)};
    RobustHrTracker_setCallback(t, onHr, &sink);
    feed(
        r, [&](float v, double time) { RobustHrTracker_addPpg(t, v, time, 0); },
        [&](const float *a, double time) { RobustHrTracker_addAcc(t, a[0], a[1], a[2], time, 0); });
    RobustHrTracker_finish(t);
    RobustHrTracker_dealloc(t);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
