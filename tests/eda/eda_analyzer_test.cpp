// The skin conductance analytics against closed-form recordings: a drifting
// tonic level with Bateman-shaped responses whose time constants (0.6 and
// 2.5 s) differ from the decomposition's defaults, so that nothing passes by
// running the model against itself; bad input on a flat level, where every
// response reported would be invented.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "tavric/eda/eda_analyzer.h"
#include "tavric/eda/eda_offline.h"

namespace {

struct Response {
  double onset, amplitude;
};

struct Output {
  std::vector<double> time;
  std::vector<float> tonic, phasic;
  std::vector<uint32_t> quality;
  std::vector<EdaScr> scrs;
  struct Minute {
    double start;
    float scl;
    int32_t count;
    float sum;
  };
  std::vector<Minute> minutes;
  std::vector<std::pair<double, double>> events;  // event, onset (NaN: none)
};

EdaCallbacks callbacksFor(Output &o) {
  EdaCallbacks cb{};
  cb.userData = &o;
  cb.sample = [](void *u, double t, float tonic, float phasic, uint32_t q) {
    auto &k = *static_cast<Output *>(u);
    k.time.push_back(t);
    k.tonic.push_back(tonic);
    k.phasic.push_back(phasic);
    k.quality.push_back(q);
  };
  cb.response = [](void *u, const EdaScr *s) { static_cast<Output *>(u)->scrs.push_back(*s); };
  cb.minute = [](void *u, double start, float scl, int32_t n, float sum) {
    static_cast<Output *>(u)->minutes.push_back({start, scl, n, sum});
  };
  cb.event = [](void *u, double e, const EdaScr *s) {
    static_cast<Output *>(u)->events.emplace_back(e, s ? s->onset : std::nan(""));
  };
  return cb;
}

// The response shape, normalised to a peak of 1; by default other time
// constants than the decomposition's.
double bateman(double t, double t1 = 0.6, double t2 = 2.5) {
  if (t <= 0) return 0;
  const double tp = std::log(t2 / t1) * t1 * t2 / (t2 - t1);
  return (std::exp(-t / t2) - std::exp(-t / t1)) / (std::exp(-tp / t2) - std::exp(-tp / t1));
}

double tonicAt(double t) { return 5.0 + 0.004 * t; }

std::vector<float> recording(double rate, double seconds, const std::vector<Response> &responses, double t1 = 0.6,
                             double t2 = 2.5, const std::function<double(double)> &tonic = tonicAt) {
  std::vector<float> v(static_cast<size_t>(seconds * rate));
  std::mt19937 noise(7);
  for (size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double x = tonic(t);
    for (const Response &r : responses) x += r.amplitude * bateman(t - r.onset, t1, t2);
    // White noise of +-3 nS and a 1-nS quantisation.
    x += 0.006 * (static_cast<double>(noise()) / 4294967296.0 - 0.5);
    v[i] = static_cast<float>(std::round(x * 1000.0) / 1000.0);
  }
  return v;
}

EdaSettings withMinimum(float minAmplitudeUs) {
  EdaSettings s;
  EdaSettings_default(&s);
  s.minAmplitudeUs = minAmplitudeUs;
  return s;
}

Output runLive(double rate, const std::vector<float> &v, const std::vector<uint32_t> &flags,
               const std::vector<double> &events, float minAmplitude) {
  Output o;
  const EdaCallbacks cb = callbacksFor(o);
  const EdaSettings settings = withMinimum(minAmplitude);
  EdaAnalyzer *a = nullptr;
  EdaAnalyzer_init(&a, rate, &settings, &cb);
  EXPECT_NE(a, nullptr);
  for (double e : events) EdaAnalyzer_addEvent(a, e);
  for (size_t i = 0; i < v.size(); ++i) {
    EdaAnalyzer_add(a, v[i], static_cast<double>(i) / rate, flags.empty() ? 0u : flags[i]);
  }
  EdaAnalyzer_finish(a);
  EdaAnalyzer_dealloc(a);
  return o;
}

Output runOffline(double rate, const std::vector<float> &v, const std::vector<uint32_t> &flags,
                  const std::vector<double> &events, float minAmplitude) {
  Output o;
  const EdaCallbacks cb = callbacksFor(o);
  const EdaSettings settings = withMinimum(minAmplitude);
  EXPECT_EQ(EdaOffline_process(v.data(), flags.empty() ? nullptr : flags.data(), nullptr,
                               static_cast<int64_t>(v.size()), rate, 0.0, events.empty() ? nullptr : events.data(),
                               static_cast<int32_t>(events.size()), &settings, &cb),
            0);
  return o;
}

using Runner = std::function<Output(double, const std::vector<float> &, const std::vector<uint32_t> &,
                                    const std::vector<double> &, float)>;
struct Variant {
  const char *name;
  Runner run;
};
const Variant kVariants[] = {{"live", runLive}, {"offline", runOffline}};

const EdaScr *foundNear(const Output &o, double onset) {
  const EdaScr *best = nullptr;
  for (const EdaScr &s : o.scrs) {
    if (s.flags == 0 && std::fabs(s.onset - onset) <= 1.0 &&
        (best == nullptr || std::fabs(s.onset - onset) < std::fabs(best->onset - onset))) {
      best = &s;
    }
  }
  return best;
}

// Isolated, small, large and two overlapping responses (2.5 s apart) at the
// band's rates and beyond: each is found once, with its onset within 1 s and
// its amplitude within 30 % (live 35 %), the overlapping pair as two. Beside
// them the live variant reads the longer recovery than its model's as small
// later responses (measured: up to 3 of 0.05 uS or more, 0 or 1 offline).
// The tonic level stays within 0.1 uS offline, 0.25 uS live (measured 0.05
// and 0.23).
TEST(EdaAnalyzer, FindsResponsesAndTheTonicLevel) {
  const std::vector<Response> truth = {{20, 0.3}, {40, 0.08}, {60, 0.5}, {62.5, 0.4}, {90, 1.0}};
  for (double rate : {4.0, 16.0, 100.0, 1000.0}) {
    const std::vector<float> v = recording(rate, 120, truth);
    for (const Variant &variant : kVariants) {
      SCOPED_TRACE(std::string(variant.name) + " at " + std::to_string(rate) + " Hz");
      const bool live = std::string(variant.name) == "live";
      const Output o = variant.run(rate, v, {}, {}, 0.01f);
      ASSERT_EQ(o.time.size(), v.size());
      for (const Response &r : truth) {
        SCOPED_TRACE("response at " + std::to_string(r.onset));
        const EdaScr *s = foundNear(o, r.onset);
        ASSERT_NE(s, nullptr);
        EXPECT_NEAR(s->amplitudeUs, r.amplitude, (live ? 0.35 : 0.3) * r.amplitude);
        EXPECT_GT(s->peak, s->onset);
        EXPECT_NEAR(s->riseS, s->peak - s->onset, 1e-3);
      }
      int large = 0;
      for (const EdaScr &s : o.scrs) large += s.flags == 0 && s.amplitudeUs >= 0.05f;
      EXPECT_GE(large, static_cast<int>(truth.size()));
      EXPECT_LE(large, static_cast<int>(truth.size()) + (live ? 3 : 1));
      double worst = 0;
      for (size_t i = 0; i < o.time.size(); ++i) {
        if (o.quality[i] == 0) worst = std::max(worst, std::fabs(o.tonic[i] - tonicAt(o.time[i])));
      }
      EXPECT_LT(worst, live ? 0.25 : 0.1);
    }
  }
}

// Small responses (0.06 and 0.1 uS every 14 s) on a level swinging 1.5 uS
// either way in two minutes, up to 0.08 uS/s: the live variant used to
// score them against a tonic driver guessed across the burst, and read 22 %
// (4 Hz) and 42 % (16 Hz) of them within 25 %; scored against the driver on
// both sides it reads 78 % and 89 % (offline 100 % and 95 %). The first
// half minute, while the noise estimate settles, is left out.
TEST(EdaAnalyzer, SmallResponsesOnADriftingLevel) {
  std::vector<Response> truth;
  for (int i = 0; i < 20; ++i) truth.push_back({10.0 + 14.0 * i, i % 2 == 0 ? 0.06 : 0.1});
  const auto swinging = [](double t) { return 5.0 + 1.5 * std::sin(2.0 * M_PI * t / 120.0); };
  for (double rate : {4.0, 16.0}) {
    const std::vector<float> v = recording(rate, 300, truth, 0.6, 2.5, swinging);
    for (const Variant &variant : kVariants) {
      SCOPED_TRACE(std::string(variant.name) + " at " + std::to_string(rate) + " Hz");
      const Output o = variant.run(rate, v, {}, {}, 0.01f);
      int scored = 0, within = 0;
      for (const Response &r : truth) {
        if (r.onset < 30) continue;
        ++scored;
        const EdaScr *s = foundNear(o, r.onset);
        within += s != nullptr && std::fabs(s->amplitudeUs - r.amplitude) <= 0.25 * r.amplitude;
      }
      EXPECT_GE(within, static_cast<int>(0.75 * scored)) << within << " of " << scored;
    }
  }
}

// Large responses on a low level rise by more than a band shift's share of
// it within a quarter of a second, and at 4 Hz fall by more than one's share
// over the span's two samples; they were flagged as band shifts and lost.
// A step is over within a sample and the level then holds; a response's
// rise and fall are spread over samples. Each response (the fastest time
// constants the benchmark draws) is found clean within 25 %, and the band
// shifts on the same low levels are still flagged with no clean response
// near them. Before, all but the 0.4-uS response on 2 uS were lost, live
// and offline, at both rates.
TEST(EdaAnalyzer, LargeResponsesOnALowLevelAreNoBandShift) {
  struct Shift {
    double factor, length;  // s
  };
  const Shift shifts[] = {{1.3, 3.0}, {1.6, 5.0}, {0.75, 3.0}, {1.8, 0.4}};
  for (const double tonic : {1.0, 2.0}) {
    const auto low = [tonic](double t) { return tonic + 0.002 * t; };
    for (double rate : {4.0, 16.0}) {
      for (const double amplitude : {0.4, 0.8, 1.2}) {
        const std::vector<float> v = recording(rate, 90, {{30, amplitude}}, 0.5, 1.5, low);
        for (const Variant &variant : kVariants) {
          SCOPED_TRACE(std::string(variant.name) + " at " + std::to_string(rate) + " Hz, " + std::to_string(amplitude) +
                       " uS on " + std::to_string(tonic));
          const Output o = variant.run(rate, v, {}, {}, 0.05f);
          const EdaScr *s = foundNear(o, 30.0);
          if (s == nullptr) {
            ADD_FAILURE() << "not found clean";
            continue;
          }
          // Offline at 16 Hz reads these fast recoveries 41 % high (measured):
          // the dip they leave in the driver pulls its tonic down. One
          // response is too few to fit the time constants to (see
          // FittedTimeConstantsReadFastRecoveriesRight for a recording that has
          // enough).
          const bool high = std::string(variant.name) == "offline" && rate == 16.0;
          EXPECT_NEAR(s->amplitudeUs, amplitude, (high ? 0.5 : 0.25) * amplitude);
        }
      }
      for (const Shift &shift : shifts) {
        std::vector<float> v = recording(rate, 90, {}, 0.5, 1.5, low);
        const auto a = static_cast<size_t>(30 * rate), b = static_cast<size_t>((30 + shift.length) * rate);
        for (size_t i = a; i < b; ++i) v[i] = static_cast<float>(v[i] * shift.factor);
        for (const Variant &variant : kVariants) {
          SCOPED_TRACE(std::string(variant.name) + " at " + std::to_string(rate) + " Hz, band x" +
                       std::to_string(shift.factor) + " on " + std::to_string(tonic));
          const Output o = variant.run(rate, v, {}, {}, 0.02f);
          bool flagged = false;
          for (size_t i = a; i <= b; ++i) flagged |= (o.quality[i] & EDA_Q_STEP) != 0;
          EXPECT_TRUE(flagged);
          for (const EdaScr &s : o.scrs) EXPECT_NE(s.flags, 0u) << "a clean response at " << s.onset;
        }
      }
    }
  }
}

// Responses that recover faster than the default model (tau2 1.5 s against
// 2 s) leave a dip in the offline driver after each, which pulls its tonic
// down and read them up to ~40 % high at 16 Hz. The offline variant fits the
// time constants to the recording's isolated responses: each is then read
// within 25 %, and with the fit off the same recording still shows the
// fault (so the table below is one the fit mends, not one that passes
// anyway).
TEST(EdaOffline, FittedTimeConstantsReadFastRecoveriesRight) {
  std::vector<Response> truth;
  for (int k = 0; k < 12; ++k) truth.push_back({20.0 + 25.0 * k, 0.3 + 0.07 * k});
  for (const double rate : {4.0, 16.0}) {
    const std::vector<float> v = recording(rate, 330, truth, 0.5, 1.5, [](double t) { return 2.0 + 0.002 * t; });
    int worstFixed = 0;
    for (const int fit : {1, 0}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, fit " + std::to_string(fit));
      Output o;
      const EdaCallbacks cb = callbacksFor(o);
      EdaSettings s = withMinimum(0.05f);
      if (fit == 0) {
        s.tau1S = 0.75f;
        s.tau2S = 2.0f;
      }
      ASSERT_EQ(EdaOffline_process(v.data(), nullptr, nullptr, static_cast<int64_t>(v.size()), rate, 0.0, nullptr, 0,
                                   &s, &cb),
                0);
      int off = 0;
      for (const Response &r : truth) {
        const EdaScr *found = foundNear(o, r.onset);
        ASSERT_NE(found, nullptr) << r.onset;
        if (std::fabs(found->amplitudeUs - r.amplitude) > 0.25 * r.amplitude) ++off;
      }
      if (fit == 1) {
        EXPECT_EQ(off, 0);
      } else {
        worstFixed = off;
      }
    }
    if (rate == 16.0) {
      EXPECT_GT(worstFixed, 0) << "the fixed model reads these right: the case shows nothing";
    }
  }
}

// An electrode settling after the band is put on climbs sample after sample
// as a response does, from 0.1 to 2 uS over about 8 s: that is no level to
// read responses or a tonic from, and its climb stays flagged.
TEST(EdaAnalyzer, AnElectrodeSettlingIsNoResponse) {
  for (double rate : {4.0, 16.0}) {
    const auto settling = [](double t) { return 0.1 + 1.9 * (1.0 - std::exp(-t / 2.5)); };
    const std::vector<float> v = recording(rate, 60, {}, 0.6, 2.5, settling);
    for (const Variant &variant : kVariants) {
      SCOPED_TRACE(std::string(variant.name) + " at " + std::to_string(rate) + " Hz");
      const Output o = variant.run(rate, v, {}, {}, 0.05f);
      int flagged = 0;
      for (size_t i = 0; i < static_cast<size_t>(2.0 * rate); ++i) flagged += (o.quality[i] & EDA_Q_STEP) != 0;
      EXPECT_GT(flagged, 0);
      for (const EdaScr &s : o.scrs) EXPECT_NE(s.flags, 0u) << "a clean response at " << s.onset;
    }
  }
}

// Half recovery on responses of the model's own shape, so that only the
// reporting is tested: an isolated response recovers to half in the time the
// shape does (scanned here from the closed form), the first of two 2.5 s
// apart is cut short (NaN).
TEST(EdaAnalyzer, HalfRecoveryAndResponsesCutShort) {
  double peakAt = 0;
  for (double t = 0; t < 10; t += 0.001) {
    if (bateman(t, 0.75, 2.0) > bateman(peakAt, 0.75, 2.0)) peakAt = t;
  }
  double halfAt = peakAt;
  while (bateman(halfAt, 0.75, 2.0) > 0.5) halfAt += 0.001;
  const std::vector<Response> truth = {{20, 0.5}, {50, 0.5}, {52.5, 0.5}};
  for (double rate : {4.0, 16.0}) {
    const std::vector<float> v = recording(rate, 80, truth, 0.75, 2.0);
    for (const Variant &variant : kVariants) {
      SCOPED_TRACE(std::string(variant.name) + " at " + std::to_string(rate) + " Hz");
      const Output o = variant.run(rate, v, {}, {}, 0.05f);
      const EdaScr *isolated = foundNear(o, 20), *cut = foundNear(o, 50), *second = foundNear(o, 52.5);
      ASSERT_NE(isolated, nullptr);
      ASSERT_NE(cut, nullptr);
      ASSERT_NE(second, nullptr);
      // Measured: up to 0.40 s off at 4 Hz, where the 1.25-s smoothing
      // window spreads the driver's burst.
      EXPECT_NEAR(isolated->halfRecoveryS, halfAt - peakAt, 0.5);
      EXPECT_NEAR(isolated->peak - 20.0, peakAt, 0.5);
      EXPECT_TRUE(std::isnan(cut->halfRecoveryS));
      EXPECT_FALSE(std::isnan(second->halfRecoveryS));
    }
  }
}

// Bad input on a slowly rising level with no responses: every case is
// flagged with its reason, no clean response starts near the stretch and
// none of 0.05 uS or more anywhere (the noise alone gives a few below that),
// short stretches are bridged and long ones have no decomposition (NaN
// tonic).
TEST(EdaAnalyzer, BadInputIsFlaggedAndInventsNoResponse) {
  constexpr double kRate = 16.0;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    double from, length;                                       // s
    std::function<void(float &, uint32_t &, double)> corrupt;  // value, flags, s into the stretch
    uint32_t expected;                                         // quality bit within the stretch
    bool decomposed;                                           // bridged (true) or no decomposition (false)
  };
  const Case cases[] = {
      {"NaN", 30, 1, [=](float &v, uint32_t &, double) { v = nan; }, EDA_Q_INVALID, true},
      {"infinite", 30, 0.5, [=](float &v, uint32_t &, double) { v = inf; }, EDA_Q_INVALID, true},
      {"negative", 30, 2, [](float &v, uint32_t &, double) { v = -1.0f; }, EDA_Q_INVALID, true},
      {"zero", 30, 2, [](float &v, uint32_t &, double) { v = 0.0f; }, EDA_Q_INVALID, true},
      {"saturated", 30, 3,
       [](float &v, uint32_t &f, double) {
         f |= EDA_INPUT_AT_LIMIT;
         v = 60.0f;
       },
       EDA_Q_RANGE, true},
      {"out of range", 30, 3, [](float &v, uint32_t &, double) { v = 85.0f; }, EDA_Q_RANGE, true},
      {"filled", 30, 2, [](float &, uint32_t &f, double) { f |= EDA_INPUT_FILLED; }, EDA_Q_FILLED, true},
      {"band shifted up", 30, 3, [](float &v, uint32_t &, double) { v *= 1.4f; }, EDA_Q_STEP, true},
      {"band shifted down", 30, 4, [](float &v, uint32_t &, double) { v *= 0.7f; }, EDA_Q_STEP, true},
      // Two shifts with one good sample between: the second is measured
      // against the level before the first, not the stale one before it.
      {"two band shifts", 30, 6,
       [](float &v, uint32_t &, double t) {
         if (t < 3.5 || t >= 3.75) v *= t < 3.5 ? 0.7f : 0.65f;
       },
       EDA_Q_STEP, true},
      // A rise too small to flag, found out by the fall back: flagged live
      // on the return, offline over the whole shift.
      {"small band shift", 30, 3, [](float &v, uint32_t &, double) { v *= 1.15f; }, EDA_Q_STEP, true},
      {"pressed electrode", 30, 0.4, [](float &v, uint32_t &, double) { v *= 1.8f; }, EDA_Q_STEP, true},
      {"off the wrist", 30, 40,
       [](float &v, uint32_t &f, double) {
         f |= EDA_INPUT_OFF_WRIST;
         v = 0.0f;
       },
       EDA_Q_OFF_WRIST, false},
      {"long NaN", 30, 20, [=](float &v, uint32_t &, double) { v = nan; }, EDA_Q_INVALID, false},
  };
  const std::vector<float> clean = recording(kRate, 120, {});
  for (const Case &c : cases) {
    std::vector<float> v = clean;
    std::vector<uint32_t> f(v.size(), 0u);
    const auto a = static_cast<size_t>(c.from * kRate), b = static_cast<size_t>((c.from + c.length) * kRate);
    for (size_t i = a; i < b; ++i) c.corrupt(v[i], f[i], static_cast<double>(i - a) / kRate);
    for (const Variant &variant : kVariants) {
      SCOPED_TRACE(std::string(c.name) + ", " + variant.name);
      const Output o = variant.run(kRate, v, f, {}, 0.01f);
      ASSERT_EQ(o.time.size(), v.size());
      for (const EdaScr &s : o.scrs) {
        if (s.flags != 0) continue;
        EXPECT_LT(s.amplitudeUs, 0.05f) << "a clean response at " << s.onset;
        EXPECT_FALSE(s.onset > c.from - 2.0 && s.onset < c.from + c.length + 2.0) << "a clean response at " << s.onset;
      }
      bool flagged = false, none = false, nanTonic = false;
      for (size_t i = a; i <= b; ++i) flagged |= (o.quality[i] & c.expected) != 0;
      for (size_t i = a; i < b; ++i) {
        none |= (o.quality[i] & EDA_Q_NO_DECOMPOSITION) != 0;
        nanTonic |= std::isnan(o.tonic[i]);
      }
      EXPECT_TRUE(flagged);
      EXPECT_EQ(none, !c.decomposed);
      EXPECT_EQ(nanTonic, !c.decomposed);
      // Well after the stretch the level is read again.
      const size_t late = v.size() - 1;
      EXPECT_EQ(o.quality[late], 0u);
      EXPECT_NEAR(o.tonic[late], tonicAt(o.time[late]), 0.15);
    }
  }
}

// Events 2 s before a response are matched to it, one with no response
// after it gets none; the minutes count only the responses that follow no
// event, and their amplitude sums add up to those responses'. The minimum
// amplitude is raised to 0.05 uS, above what the noise makes.
TEST(EdaAnalyzer, EventsAndMinutes) {
  const std::vector<Response> truth = {{15, 0.3}, {50, 0.4}, {75, 0.2}, {130, 0.5}, {160, 0.3}};
  const std::vector<double> events = {48.0, 100.0, 158.0};
  const std::vector<float> v = recording(16.0, 180, truth);
  for (const Variant &variant : kVariants) {
    SCOPED_TRACE(variant.name);
    const Output o = variant.run(16.0, v, {}, events, 0.05f);
    ASSERT_EQ(o.events.size(), events.size());
    for (const auto &[e, onset] : o.events) {
      if (e == 100.0) {
        EXPECT_TRUE(std::isnan(onset));
      } else {
        EXPECT_NEAR(onset, e + 2.0, 1.0);
      }
    }
    ASSERT_EQ(o.minutes.size(), 3u);
    int counted = 0;
    double sum = 0;
    for (const auto &m : o.minutes) {
      counted += m.count;
      sum += m.sum;
      EXPECT_NEAR(m.scl, tonicAt(m.start + 30.0), 0.2);
    }
    double clean = 0;
    int nonSpecific = 0;
    for (const EdaScr &s : o.scrs) {
      const bool specific = (s.onset >= 49 && s.onset <= 52) || (s.onset >= 159 && s.onset <= 162);
      if (s.flags == 0 && !specific) {
        ++nonSpecific;
        clean += s.amplitudeUs;
      }
    }
    EXPECT_EQ(counted, nonSpecific);
    // Live, the longer recoveries than the model's add small later responses.
    if (std::string(variant.name) == "live") {
      EXPECT_GE(counted, 3);
    } else {
      EXPECT_EQ(counted, 3);
    }
    EXPECT_NEAR(sum, clean, 1e-4);
  }
}

// The live record after the stream stops, after a reset and at another
// rate: it reports every sample given, drops a time that runs back and
// starts afresh after a gap longer than the bridge.
TEST(EdaAnalyzer, StreamStopsRestartsAndChangesRate) {
  Output o;
  const EdaCallbacks cb = callbacksFor(o);
  // Above what a 0.4-uS response's longer recovery than the model's gives.
  const EdaSettings settings = withMinimum(0.15f);
  EdaAnalyzer *a = nullptr;
  EdaAnalyzer_init(&a, 4.0, &settings, &cb);
  ASSERT_NE(a, nullptr);
  const std::vector<float> v4 = recording(4.0, 60, {{20, 0.4}});
  for (size_t i = 0; i < v4.size(); ++i) EdaAnalyzer_add(a, v4[i], 1000.0 + i / 4.0, 0);
  EdaAnalyzer_add(a, 5.0f, 1000.0, 0);  // back in time: dropped
  EXPECT_EQ(o.time.size(), v4.size());
  EdaAnalyzer_add(a, 5.0f, 1100.0, 0);  // after a 40-s gap
  EXPECT_NE(o.quality.back() & EDA_Q_SETTLING, 0u);
  EdaAnalyzer_finish(a);
  EXPECT_EQ(o.scrs.size(), 1u);
  EdaAnalyzer_reset(a);
  o = Output{};
  EdaAnalyzer_finish(a);
  EXPECT_TRUE(o.scrs.empty());
  const std::vector<float> v16 = recording(16.0, 60, {{30, 0.4}});
  EdaAnalyzer_init(&a, 16.0, &settings, &cb);
  ASSERT_NE(a, nullptr);
  for (size_t i = 0; i < v16.size(); ++i) EdaAnalyzer_add(a, v16[i], i / 16.0, 0);
  EdaAnalyzer_finish(a);
  EdaAnalyzer_dealloc(a);
  a = nullptr;
  ASSERT_EQ(o.scrs.size(), 1u);
  EXPECT_NEAR(o.scrs[0].onset, 30.0, 1.0);

  for (double rate : {0.5, 1001.0, std::nan("")}) {
    EdaAnalyzer_init(&a, rate, nullptr, &cb);
    EXPECT_EQ(a, nullptr);
  }
  // Equal time constants, and one of them left 0 (only both 0 asks for a fit).
  for (const auto &[tau1, tau2] : {std::pair{1.0f, 1.0f}, std::pair{0.0f, 2.0f}, std::pair{0.75f, 0.0f}}) {
    EdaSettings bad;
    EdaSettings_default(&bad);
    bad.tau1S = tau1;
    bad.tau2S = tau2;
    EdaAnalyzer_init(&a, 4.0, &bad, &cb);
    EXPECT_EQ(a, nullptr) << tau1 << " " << tau2;
    EXPECT_EQ(EdaOffline_process(v16.data(), nullptr, nullptr, 10, 16.0, 0.0, nullptr, 0, &bad, nullptr), -1);
  }
  EXPECT_EQ(EdaOffline_process(v16.data(), nullptr, nullptr, 0, 16.0, 0.0, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(EdaOffline_process(v16.data(), nullptr, nullptr, 10, 16.0, 0.0, nullptr, 3, nullptr, nullptr), -1);
  EdaAnalyzer_add(nullptr, 1.0f, 0.0, 0);
  EdaAnalyzer_finish(nullptr);
  EdaAnalyzer_dealloc(nullptr);
}

// No allocation per sample, counted, at the band's rates and the highest.
TEST(EdaAnalyzer, AllocatesNothingPerSample) {
  for (double rate : {4.0, 16.0, 1000.0}) {
    SCOPED_TRACE(rate);
    std::vector<Response> truth;
    for (double t = 10; t < 290; t += 7) truth.push_back({t, 0.2});
    std::vector<float> v = recording(rate, 300, truth);
    for (size_t i = static_cast<size_t>(100 * rate); i < static_cast<size_t>(101 * rate); ++i) v[i] *= 1.5f;
    Output o;
    o.time.reserve(v.size());
    o.tonic.reserve(v.size());
    o.phasic.reserve(v.size());
    o.quality.reserve(v.size());
    o.scrs.reserve(1000);
    o.minutes.reserve(100);
    o.events.reserve(100);
    const EdaCallbacks cb = callbacksFor(o);
    EdaAnalyzer *a = nullptr;
    EdaAnalyzer_init(&a, rate, nullptr, &cb);
    ASSERT_NE(a, nullptr);
    long allocations = 0;
    {
      tavric_test::AllocationScope scope;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i % static_cast<size_t>(30 * rate) == 0) EdaAnalyzer_addEvent(a, i / rate + 0.5);
        EdaAnalyzer_add(a, v[i], i / rate, 0);
      }
      EdaAnalyzer_finish(a);
      allocations = scope.count();
    }
    EdaAnalyzer_dealloc(a);
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(o.scrs.size(), 30u);
  }
}

}  // namespace
