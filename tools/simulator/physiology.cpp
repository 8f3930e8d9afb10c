#include "tools/simulator/physiology.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tavric::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;

// How each activity drives the body. Cadence is steps per minute; an arm
// swings once per two steps.
struct ActivityProfile {
  double heartRate;      // beats per minute in the steady state
  double cadence;        // steps per minute (0: no walking)
  double breathing;      // breaths per second
  double sinusArrhythmia;  // relative IBI swing with breathing
  double beatJitter;     // relative SD of the beat-to-beat noise
  double swingAmplitude;  // rad, shoulder swing half-range
  double armRadius;      // m, shoulder to wrist along the swinging arm
  double bounce;         // g, vertical body acceleration at the step rate
  double impact;         // g, heel-strike transient
};

constexpr ActivityProfile kProfiles[] = {
    {64, 0, 0.25, 0.035, 0.012, 0.0, 0.55, 0.0, 0.0},      // rest
    {100, 112, 0.33, 0.012, 0.006, 0.25, 0.55, 0.2, 0.4},  // walk
    {150, 164, 0.5, 0.004, 0.003, 0.45, 0.40, 0.45, 0.9},  // run
};

const ActivityProfile &profile(Activity a) { return kProfiles[static_cast<int>(a)]; }

struct Segment {
  double start, end;
  Activity activity;
};

std::vector<Segment> segmentsFor(const Config &c) {
  const double d = c.durationSeconds;
  if (!c.activities.empty()) {
    std::vector<Segment> out;
    if (c.activities.front().start > 0) out.push_back({0, c.activities.front().start, Activity::Rest});
    for (size_t i = 0; i < c.activities.size(); ++i)
      out.push_back({c.activities[i].start, i + 1 < c.activities.size() ? c.activities[i + 1].start : d,
                     c.activities[i].activity});
    return out;
  }
  switch (c.scenario) {
    case Scenario::Rest:
      return {{0, d, Activity::Rest}};
    case Scenario::Walk:
      return {{0, d, Activity::Walk}};
    case Scenario::Run:
      return {{0, d, Activity::Run}};
    case Scenario::Mixed:
      break;
  }
  return {{0, 0.25 * d, Activity::Rest},
          {0.25 * d, 0.6 * d, Activity::Walk},
          {0.6 * d, 0.8 * d, Activity::Run},
          {0.8 * d, d, Activity::Rest}};
}

Activity activityOf(const std::vector<Segment> &segments, double t) {
  for (const Segment &s : segments) {
    if (t < s.end) return s.activity;
  }
  return segments.back().activity;
}

// First-order lag of x towards target with time constant tau over dt.
double lag(double x, double target, double tau, double dt) { return target + (x - target) * std::exp(-dt / tau); }

// Raised-cosine weight that goes from 0 at t0 to 1 at t0 + width.
double ramp(double t, double t0, double width) {
  if (t <= t0) return 0;
  if (t >= t0 + width) return 1;
  return 0.5 - 0.5 * std::cos(kPi * (t - t0) / width);
}

std::array<double, 3> normalized(std::array<double, 3> v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

// Weight of "off the wrist" at t: 1 inside a stretch, ramping over the
// removal and the donning, so that optical and motion changes are not steps.
double offWeight(const std::vector<Interval> &off, double t, double edge) {
  double w = 0;
  for (const Interval &i : off) {
    const double in = i.start <= 0 ? 1.0 : ramp(t, i.start - edge, edge);
    const double out = 1.0 - ramp(t, i.end, edge);
    w = std::max(w, std::min(in, out));
  }
  return w;
}

// Pulse wave of one beat, peaking near 1 at tau = 0 (the systolic peak): a
// fast upstroke, the systolic wave, the runoff that carries the fall through
// diastole, and the reflected (dicrotic) wave behind the notch, whose size
// differs between wearers. Durations shorten with the square root of the
// beat interval.
double pulseShape(double tau, double ibi, double dicrotic) {
  const double s = std::clamp(std::sqrt(ibi / 0.9), 0.6, 1.2);
  const double up = 0.055 * s;
  const double rise = std::exp(-0.5 * (tau / up) * (tau / up));
  if (tau < 0) return rise;
  const double fall = tau / (0.08 * s);
  const double d = (tau - 0.30 * s) / (0.05 * s);
  return 0.7 * std::exp(-0.5 * fall * fall) + 0.3 * std::exp(-tau / (0.35 * s)) + dicrotic * std::exp(-0.5 * d * d);
}

// Two-pole low-pass (critically damped) run along a sampled signal; stands in
// for the mechanical coupling between the wrist's movement and the optical path.
struct LowPass2 {
  double a = 0, y1 = 0, y2 = 0;
  LowPass2(double cutoff, double rate) : a(std::exp(-kTwoPi * cutoff / rate)) {}
  double step(double x) {
    y1 = a * y1 + (1 - a) * x;
    y2 = a * y2 + (1 - a) * y1;
    return y2;
  }
};

}  // namespace

uint64_t streamSeed(uint64_t seed, uint64_t stream) {
  // splitmix64 of the pair: well spread even for neighbouring seeds.
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + stream * 0xBF58476D1CE4E5B9ull + 0x94D049BB133111EBull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool Body::onWrist(double t) const {
  for (const Interval &i : offWrist) {
    if (t >= i.start && t < i.end) return false;
  }
  return true;
}

Activity Body::activity(double t) const {
  if (activityPerSecond.empty()) return Activity::Rest;
  const auto s = static_cast<size_t>(std::clamp(t, 0.0, static_cast<double>(activityPerSecond.size() - 1)));
  return activityPerSecond[s];
}

namespace {

// The random streams of the body model. One normal distribution serves them
// all because it carries a drawn value from one call to the next: sharing it
// in one fixed order of draws is what keeps a seed's recording the same.
struct BodyRandom {
  std::mt19937_64 person, heart, arm, optics;
  std::normal_distribution<double> gauss{0.0, 1.0};
  std::uniform_real_distribution<double> unit{0.0, 1.0};
  explicit BodyRandom(uint64_t seed)
      : person(streamSeed(seed, 1)), heart(streamSeed(seed, 2)), arm(streamSeed(seed, 3)), optics(streamSeed(seed, 4)) {}
};

// The wearer: individual offsets on every activity's figures.
struct Wearer {
  double hrOffset = 0;
  double cadenceScale = 1;
  double pulseAmplitude = 0;
  double dicrotic = 0;
  double phases[6] = {};
};

Wearer drawWearer(const Config &c, BodyRandom &rng) {
  Wearer w;
  w.hrOffset = 12.0 * (rng.unit(rng.person) - 0.5);
  w.cadenceScale = 1.0 + 0.1 * (rng.unit(rng.person) - 0.5);
  w.pulseAmplitude = 220.0 * (0.85 + 0.3 * rng.unit(rng.person));
  // Drawn even when the caller sets it, so every later draw stays the same.
  const double drawnDicrotic = 0.08 + 0.12 * rng.unit(rng.person);
  w.dicrotic = c.dicroticRatio >= 0 ? c.dicroticRatio : drawnDicrotic;
  for (double &p : w.phases) p = kTwoPi * rng.unit(rng.person);
  return w;
}

// The band goes on while the stream starts; later stretches off the wrist
// come from the scenario and the caller.
void placeOffWrist(const Config &c, Body &body) {
  body.donning = c.donning;
  body.offWrist.push_back({0.0, std::min(body.donning, c.durationSeconds)});
  for (const Interval &i : c.offWrist) body.offWrist.push_back(i);
  if (c.scenario == Scenario::Mixed) {
    const double start = 0.86 * c.durationSeconds;
    const double length = std::clamp(0.06 * c.durationSeconds, 5.0, 30.0);
    body.offWrist.push_back({start, std::min(start + length, c.durationSeconds)});
  }
}

// Slow trajectories on the 64 Hz grid besides the heart rate (which goes
// straight into the body): breathing phase and the arm swing's mobility,
// amplitude, rate and phase.
struct Trajectories {
  std::vector<double> breathPhase, swingPhase, swingAmp, swingFreq, mobility, bounce, impact, radius;
};

Trajectories synthesizeTrajectories(const Config &c, const std::vector<Segment> &segments, const Wearer &wearer, int n,
                                    BodyRandom &rng, Body &body) {
  const double dt = 1.0 / kBvpRate;
  const auto size = static_cast<size_t>(n);
  body.heartRate.resize(size);
  body.breathingRate.resize(size);
  Trajectories tr;
  for (std::vector<double> *v : {&tr.breathPhase, &tr.swingPhase, &tr.swingAmp, &tr.swingFreq, &tr.mobility,
                                 &tr.bounce, &tr.impact, &tr.radius})
    v->resize(size);
  const Activity first = activityOf(segments, 0);
  double hr = profile(first).heartRate + wearer.hrOffset;
  double amp = profile(first).swingAmplitude, mob = profile(first).cadence > 0 ? 1.0 : 0.0;
  double freq = profile(first).cadence * wearer.cadenceScale / 120.0;
  double rad = profile(first).armRadius, bnc = profile(first).bounce, imp = profile(first).impact;
  double breath = 0, phase = rng.unit(rng.arm), cadenceJitter = 0;
  for (int k = 0; k < n; ++k) {
    const auto i = static_cast<size_t>(k);
    const double t = (k + 1) * dt;
    const ActivityProfile &p = profile(activityOf(segments, t));
    const double target = p.heartRate + wearer.hrOffset;
    hr = lag(hr, target, target > hr ? 20.0 : 40.0, dt);
    body.heartRate[i] = c.pacedHeartRate > 0 ? c.pacedHeartRate
                                             : hr + 2.0 * std::sin(kTwoPi * t / 97.0 + wearer.phases[0]) +
                                                   1.2 * std::sin(kTwoPi * t / 41.0 + wearer.phases[1]);
    const double breathsPerSecond = c.breathingRate > 0 ? c.breathingRate / 60.0 : p.breathing;
    body.breathingRate[i] = 60.0 * breathsPerSecond;
    breath += kTwoPi * breathsPerSecond * dt;
    tr.breathPhase[i] = breath;
    // Walking rhythm wanders by a percent or two around the wearer's cadence.
    cadenceJitter = cadenceJitter * std::exp(-dt / 8.0) + 0.004 * std::sqrt(dt) * rng.gauss(rng.arm);
    const double walking = p.cadence > 0 ? 1.0 : 0.0;
    mob = lag(mob, walking, 1.0, dt);
    if (p.cadence > 0) freq = lag(freq, p.cadence * wearer.cadenceScale / 120.0, 2.0, dt);
    amp = lag(amp, p.swingAmplitude, 1.5, dt);
    rad = lag(rad, p.armRadius, 1.5, dt);
    bnc = lag(bnc, p.bounce, 1.5, dt);
    imp = lag(imp, p.impact, 1.5, dt);
    const double f = freq * (1.0 + cadenceJitter);
    phase += f * dt;
    tr.swingPhase[i] = phase;
    tr.swingFreq[i] = f;
    tr.swingAmp[i] = amp * mob;
    tr.mobility[i] = mob;
    tr.bounce[i] = bnc * mob;
    tr.impact[i] = imp * mob;
    tr.radius[i] = rad;
  }
  return tr;
}

// Value of a 64 Hz trajectory at t, linear between samples.
double trajectoryAt(const std::vector<double> &v, double t) {
  const double x = t * kBvpRate - 1.0;
  if (x <= 0) return v.front();
  const auto i = static_cast<size_t>(x);
  if (i + 1 >= v.size()) return v.back();
  return v[i] + (x - static_cast<double>(i)) * (v[i + 1] - v[i]);
}

// Swing rate per second for the truth, and the foot strikes: two per swing
// cycle, while the arm really swings.
void placeSteps(const Trajectories &tr, int n, int seconds, Body &body) {
  const double dt = 1.0 / kBvpRate;
  body.swingPerMinute.assign(static_cast<size_t>(seconds), 0.0);
  for (int k = 0; k < n; ++k) {
    const auto s = static_cast<size_t>((k + 1) * dt);
    if (s < body.swingPerMinute.size() && tr.mobility[static_cast<size_t>(k)] > 0.5)
      body.swingPerMinute[s] += tr.swingFreq[static_cast<size_t>(k)] * 60.0 / kBvpRate;
  }
  for (int k = 1; k < n; ++k) {
    const double a = 2 * tr.swingPhase[static_cast<size_t>(k - 1)], b = 2 * tr.swingPhase[static_cast<size_t>(k)];
    if (std::floor(b) > std::floor(a) && tr.mobility[static_cast<size_t>(k)] > 0.5) {
      const double frac = (std::floor(b) - a) / (b - a);
      body.stepTimes.push_back((k + frac) * dt);
    }
  }
}

// Beats: intervals follow the heart-rate trajectory, with sinus arrhythmia
// at the breathing rate and correlated beat-to-beat noise.
void placeBeats(const Config &c, const std::vector<Segment> &segments, const Wearer &wearer, const Trajectories &tr,
                BodyRandom &rng, Body &body) {
  double tb = 0.2 + 0.6 * rng.unit(rng.heart), noise = 0;
  while (tb < c.durationSeconds + 1.0) {
    body.beatTimes.push_back(tb);
    const ActivityProfile &p = profile(activityOf(segments, tb));
    noise = 0.6 * noise + 0.8 * p.beatJitter * rng.gauss(rng.heart);
    // The noise is drawn for a paced heart too, so that every later draw stays the same.
    double ibi = c.pacedHeartRate > 0
                     ? 60.0 / c.pacedHeartRate
                     : 60.0 / trajectoryAt(body.heartRate, tb) *
                           (1.0 +
                            (c.breathingIntervalDepth >= 0 ? c.breathingIntervalDepth : p.sinusArrhythmia) *
                                std::sin(trajectoryAt(tr.breathPhase, tb) + wearer.phases[2]) +
                            noise);
    tb += std::clamp(ibi, 0.3, 2.0);
  }
}

// Specific force at the wrist on the 64 Hz grid (device axes: x along the
// forearm towards the hand, z out of the face).
void synthesizeForce(const Config &c, const Wearer &wearer, const Trajectories &tr, int n, BodyRandom &rng,
                     Body &body) {
  const double dt = 1.0 / kBvpRate;
  std::mt19937_64 posture(streamSeed(c.seed, 5));
  auto &unit = rng.unit;
  std::array<double, 3> restPose = normalized({-0.25 + 0.1 * (unit(posture) - 0.5), 0.15, 0.95});
  std::array<double, 3> nextPose = restPose;
  double poseChange = 15.0 + 20.0 * unit(posture);
  const double handlingFreq[3] = {2.1 + unit(posture), 3.3 + unit(posture), 2.7 + unit(posture)};
  const double armOffset = 0.35, pronation = 0.3;
  body.force.resize(static_cast<size_t>(n));
  size_t stepIndex = 0;
  for (int k = 0; k < n; ++k) {
    const auto i = static_cast<size_t>(k);
    const double t = (k + 1) * dt;
    if (t >= poseChange) {
      restPose = nextPose;
      nextPose = normalized({restPose[0] + 0.12 * (unit(posture) - 0.5), restPose[1] + 0.12 * (unit(posture) - 0.5),
                             0.95});
      poseChange += 15.0 + 20.0 * unit(posture);
    }
    const double settle = ramp(t, poseChange - 1.5, 1.5);
    std::array<double, 3> rest;
    for (int a = 0; a < 3; ++a) rest[static_cast<size_t>(a)] = (1 - settle) * restPose[static_cast<size_t>(a)] + settle * nextPose[static_cast<size_t>(a)];
    rest = normalized(rest);

    // Swinging arm: pendulum about the shoulder, tangential and centripetal
    // acceleration, the body's bounce and heel strikes along the vertical.
    const double w = kTwoPi * tr.swingFreq[i];
    const double s = std::sin(kTwoPi * tr.swingPhase[i]), co = std::cos(kTwoPi * tr.swingPhase[i]);
    const double theta = armOffset + tr.swingAmp[i] * s;
    const double thetaDot = tr.swingAmp[i] * w * co, thetaDdot = -tr.swingAmp[i] * w * w * s;
    const std::array<double, 3> up = {-std::cos(theta), std::sin(theta) * std::cos(pronation),
                                      std::sin(theta) * std::sin(pronation)};
    const double tangential = tr.radius[i] * thetaDdot / 9.81, centripetal = tr.radius[i] * thetaDot * thetaDot / 9.81;
    while (stepIndex < body.stepTimes.size() && body.stepTimes[stepIndex] < t - 0.25) ++stepIndex;
    double strike = 0;
    for (size_t j = stepIndex; j < body.stepTimes.size() && body.stepTimes[j] <= t; ++j) {
      const double tau = t - body.stepTimes[j];
      strike += tr.impact[i] * std::exp(-tau / 0.03) * std::sin(kTwoPi * 10.0 * tau);
    }
    const double vertical = tr.bounce[i] * std::cos(kTwoPi * 2.0 * tr.swingPhase[i]) + strike;
    std::array<double, 3> moving = {up[0] - centripetal + vertical * up[0],
                                    up[1] + tangential * std::cos(pronation) + vertical * up[1],
                                    up[2] + tangential * std::sin(pronation) + vertical * up[2]};
    std::array<double, 3> f;
    for (size_t a = 0; a < 3; ++a) f[a] = (1 - tr.mobility[i]) * rest[a] + tr.mobility[i] * moving[a];

    // Off the wrist the band lies face up on a table, handled while it is
    // taken off and put back on.
    const double off = offWeight(body.offWrist, t, 0.6);
    if (off > 0) {
      double handling = 0;
      for (const Interval &iv : body.offWrist) {
        if (t > iv.start - 1.5 && t < iv.start + 1.0 && iv.start > 0) handling = 1;
        if (t > iv.end - 1.0 && t < iv.end + 1.5) handling = 1;
      }
      const std::array<double, 3> table = {0.0, 0.0, 1.0};
      for (size_t a = 0; a < 3; ++a)
        f[a] = (1 - off) * f[a] + off * table[a] +
               handling * 0.3 * std::sin(kTwoPi * handlingFreq[a] * t + wearer.phases[3 + a]);
    }
    for (size_t a = 0; a < 3; ++a) f[a] += 0.008 * rng.gauss(rng.arm);
    body.force[i] = f;
  }
}

// Optical channels. The second (green) carries the pulse; the first (red)
// mostly sees how the sensor moves on the skin, which is why the motion
// canceller takes its reference from it.
void synthesizeOptics(const Config &c, const Wearer &wearer, const Trajectories &tr, int n, BodyRandom &rng, Body &body) {
  const double dt = 1.0 / kBvpRate;
  const double *phases = wearer.phases;
  const double pulseAmplitude = wearer.pulseAmplitude;
  body.redOptical.resize(static_cast<size_t>(n));
  body.greenOptical.resize(static_cast<size_t>(n));
  LowPass2 redCoupling(3.0, kBvpRate), greenCoupling(3.0, kBvpRate);
  std::array<double, 3> slow = body.force.empty() ? std::array<double, 3>{0, 0, 0} : body.force[0];
  const double couplingRed[3] = {4.0, 6.0, 3.0}, couplingGreen[3] = {1.0, 2.2, 1.2};
  size_t beat = 0;
  double beatGain = 1.0;
  const double amplitudeDepth = c.breathingAmplitudeDepth >= 0 ? c.breathingAmplitudeDepth : 0.08;
  const double baselineDepth = c.breathingBaselineDepth >= 0 ? c.breathingBaselineDepth : 0.08;
  std::vector<double> beatGains(body.beatTimes.size());
  for (double &g : beatGains) g = 1.0 + 0.05 * rng.gauss(rng.optics);
  for (int k = 0; k < n; ++k) {
    const auto i = static_cast<size_t>(k);
    const double t = (k + 1) * dt;
    while (beat < body.beatTimes.size() && body.beatTimes[beat] < t - 2.5) ++beat;
    double pulse = 0;
    for (size_t j = beat; j < body.beatTimes.size() && body.beatTimes[j] < t + 0.4; ++j) {
      const double ibi = j + 1 < body.beatTimes.size() ? body.beatTimes[j + 1] - body.beatTimes[j] : 0.9;
      pulse += beatGains[j] * pulseShape(t - body.beatTimes[j], ibi, wearer.dicrotic);
    }
    beatGain = 1.0 + amplitudeDepth * std::sin(tr.breathPhase[i] + phases[4]);
    double dyn[3];
    for (size_t a = 0; a < 3; ++a) {
      slow[a] = lag(slow[a], body.force[i][a], 2.0, dt);
      dyn[a] = kCountsPerG * (body.force[i][a] - slow[a]);
    }
    // The strap lets the sensor move only so far on the skin, so the
    // artefact grows less than in proportion to hard movement.
    const double motionRed =
        c.motionCoupling * 600.0 *
        std::tanh(redCoupling.step(couplingRed[0] * dyn[0] + couplingRed[1] * dyn[1] + couplingRed[2] * dyn[2]) / 600.0);
    // Both wavelengths see the same movement of the sensor, plus a part of
    // their own (different depth in the tissue).
    const double motionGreen =
        0.3 * motionRed +
        c.motionCoupling * 0.5 * greenCoupling.step(couplingGreen[0] * dyn[0] + couplingGreen[1] * dyn[1] + couplingGreen[2] * dyn[2]);
    const double off = offWeight(body.offWrist, t, 0.6);
    const double perfused = 1.0 - off;
    const double breathing = baselineDepth * pulseAmplitude * std::sin(tr.breathPhase[i] + phases[5]);
    body.greenOptical[i] = perfused * (-pulseAmplitude * beatGain * pulse + breathing) +
                           40.0 * std::sin(kTwoPi * 0.03 * t + phases[0]) + 25.0 * std::sin(kTwoPi * 0.011 * t + phases[3]) +
                           motionGreen + 300.0 * off + 1.2 * rng.gauss(rng.optics);
    body.redOptical[i] = perfused * (-0.12 * pulseAmplitude * beatGain * pulse) +
                         30.0 * std::sin(kTwoPi * 0.021 * t + phases[1]) + motionRed + 500.0 * off +
                         1.2 * rng.gauss(rng.optics);
  }
}

}  // namespace

// The pieces run in this order because they share the random streams (see
// BodyRandom) and each one reads what the ones before it placed.
Body synthesizeBody(const Config &c) {
  Body body;
  body.duration = c.durationSeconds;
  const std::vector<Segment> segments = segmentsFor(c);
  const int n = static_cast<int>(std::floor(c.durationSeconds * kBvpRate));
  BodyRandom rng(c.seed);
  const Wearer wearer = drawWearer(c, rng);
  placeOffWrist(c, body);
  const int seconds = static_cast<int>(std::ceil(c.durationSeconds)) + 1;
  for (int s = 0; s < seconds; ++s) body.activityPerSecond.push_back(activityOf(segments, s + 0.5));
  const Trajectories tr = synthesizeTrajectories(c, segments, wearer, n, rng, body);
  placeSteps(tr, n, seconds, body);
  placeBeats(c, segments, wearer, tr, rng, body);
  synthesizeForce(c, wearer, tr, n, rng, body);
  synthesizeOptics(c, wearer, tr, n, rng, body);
  return body;
}

std::vector<double> skinConductance(const Config &c, const Body &body, double rate, int count, Truth *truth) {
  std::mt19937_64 rng(streamSeed(c.seed, 6));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double level = 1.2 + 0.8 * unit(rng);
  const double drift = kTwoPi * unit(rng);
  // Skin conductance responses: a Poisson train of bi-exponential bumps.
  struct Response {
    double time, amplitude;
  };
  std::vector<Response> responses;
  for (double t = 0; t < c.durationSeconds;) {
    const Activity a = body.activity(t);
    const double perMinute = a == Activity::Rest ? 2.0 : a == Activity::Walk ? 4.0 : 6.0;
    t += -std::log(1.0 - unit(rng)) * 60.0 / perMinute;
    responses.push_back({t, std::clamp(0.15 * std::exp(0.6 * gauss(rng)), 0.03, 0.6)});
  }
  if (truth != nullptr) {
    for (const Response &r : responses) {
      if (r.time < c.durationSeconds) truth->edaResponses.push_back({r.time, r.amplitude});
    }
  }
  // Band shifts from a stream of their own, so that without them every other
  // value stays as it was: (start, length, contact factor).
  struct Shift {
    double start, length, factor;
  };
  std::vector<Shift> shifts;
  if (c.edaBandShiftsPerMinute > 0) {
    std::mt19937_64 shiftRng(streamSeed(c.seed, 23));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double t = -std::log(1.0 - u(shiftRng)) * 60.0 / c.edaBandShiftsPerMinute; t < c.durationSeconds;) {
      Shift s{};
      s.start = t;
      if (u(shiftRng) < 0.6) {
        s.factor = u(shiftRng) < 0.5 ? 0.6 + 0.25 * u(shiftRng) : 1.15 + 0.45 * u(shiftRng);
        s.length = 1.0 + 5.0 * u(shiftRng);
      } else {
        s.factor = 1.3 + 0.7 * u(shiftRng);
        s.length = 0.2 + 0.4 * u(shiftRng);
      }
      shifts.push_back(s);
      if (truth != nullptr) truth->edaBandShifts.push_back({s.start, s.length});
      t += s.length - std::log(1.0 - u(shiftRng)) * 60.0 / c.edaBandShiftsPerMinute;
    }
  }
  size_t shift = 0;
  // Bi-exponential peak value for rise 0.6 s and recovery 2.5 s, to normalise.
  const double tPeak = std::log(2.5 / 0.6) * 0.6 * 2.5 / (2.5 - 0.6);
  const double peak = std::exp(-tPeak / 2.5) - std::exp(-tPeak / 0.6);

  std::vector<double> out(static_cast<size_t>(std::max(count, 0)));
  double sweat = 0, contact = 0;
  size_t firstResponse = 0;
  const double dt = 1.0 / rate;
  for (int k = 0; k < count; ++k) {
    const double t = (k + 1) * dt;
    const Activity a = body.activity(t);
    sweat = lag(sweat, a == Activity::Rest ? 0.0 : a == Activity::Walk ? 0.4 : 0.8, 90.0, dt);
    // Responses come in time order, so only the ones of the last 30 s need
    // visiting (a day's recording would otherwise take quadratic time).
    while (firstResponse < responses.size() && t - responses[firstResponse].time >= 30) ++firstResponse;
    double phasic = 0;
    for (size_t j = firstResponse; j < responses.size(); ++j) {
      const double tau = t - responses[j].time;
      if (tau <= 0) break;
      phasic += responses[j].amplitude * (std::exp(-tau / 2.5) - std::exp(-tau / 0.6)) / peak;
    }
    // Dry electrodes gain contact over a second or two and lose it within a
    // fraction of a second when the band comes off.
    contact = body.onWrist(t) ? lag(contact, 1.0, 1.5, dt) : lag(contact, 0.0, 0.25, dt);
    const double tonic = level + 0.15 * std::sin(kTwoPi * t / 300.0 + drift) + sweat;
    double pressed = 1.0;
    while (shift < shifts.size() && t >= shifts[shift].start + shifts[shift].length) ++shift;
    if (shift < shifts.size() && t >= shifts[shift].start) pressed = shifts[shift].factor;
    out[static_cast<size_t>(k)] = (tonic + phasic) * contact * pressed;
    if (truth != nullptr) truth->edaTonic.push_back({t, tonic});
  }
  return out;
}

std::vector<double> skinTemperature(const Config &c, const Body &body, int count) {
  std::mt19937_64 rng(streamSeed(c.seed, 7));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double skin = 33.0 + 1.2 * unit(rng), ambient = 25.0 + 2.0 * unit(rng);
  std::vector<double> out(static_cast<size_t>(std::max(count, 0)));
  if (c.skinTemperature >= 0) {
    std::fill(out.begin(), out.end(), c.skinTemperature);
    return out;
  }
  double t0 = ambient + 2.0;  // the band comes out of a pocket a little warm
  const double dt = 1.0 / kTemperatureRate;
  for (int k = 0; k < count; ++k) {
    const double t = (k + 1) * dt;
    t0 = body.onWrist(t) ? lag(t0, skin + 0.2 * std::sin(kTwoPi * t / 600.0), 90.0, dt) : lag(t0, ambient, 60.0, dt);
    out[static_cast<size_t>(k)] = t0;
  }
  return out;
}

std::vector<double> batteryLevels(const Config &c, int count) {
  std::mt19937_64 rng(streamSeed(c.seed, 8));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double start = 0.5 + 0.45 * unit(rng);
  std::vector<double> out(static_cast<size_t>(std::max(count, 0)));
  if (c.batteryLevel >= 0) {
    std::fill(out.begin(), out.end(), c.batteryLevel);
    return out;
  }
  for (int k = 0; k < count; ++k) out[static_cast<size_t>(k)] = std::max(0.02, start - 0.04 * kBatteryPeriod * (k + 1) / 3600.0);
  return out;
}

}  // namespace tavric::sim
