// A synthetic wristband: encodes the generation-4 and generation-3
// notification payloads (20 bytes after the host's prefix byte) for a wearer
// with a known heart rate who walks at a known arm-swing rate, and keeps every
// sample it encoded as ground truth. Packets come out in the order the
// wristband would send them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace device_test {

constexpr double kPi = 3.14159265358979323846;

using Payload = std::array<uint8_t, 20>;

// Most-significant-bit-first packing, the order every packed format uses.
class BitWriter {
 public:
  void put(uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      if (bit_ >= 160) throw std::logic_error("payload overflow");
      if ((value >> i) & 1u) bytes_[static_cast<size_t>(bit_ / 8)] |= static_cast<uint8_t>(0x80u >> (bit_ % 8));
      ++bit_;
    }
  }
  Payload &bytes() { return bytes_; }

 private:
  Payload bytes_{};
  int bit_ = 0;
};

enum Characteristic { kBvp = 0, kEda = 1, kAcc = 2, kTemperature = 3, kBattery = 4, kTag = 5 };

struct Packet {
  double time;  // s since the stream started, of the packet's last sample
  int characteristic;
  Payload payload;
};

struct BvpSample {
  int red, green;  // running sums, as the decoder rebuilds them
};
struct EdaSample {
  uint16_t fast, slow;
};
struct AccSample {
  int8_t x, y, z;
};

struct StreamConfig {
  int generation = 4;      // 4 or 3
  bool eda16Hz = true;     // generation 4 only: the 16 Hz EDA format
  double seconds = 180.0;
  double heartRateBpm = 72.0;
  double swingHz = 0.95;   // arm swing while walking (0: still)
  double walkFrom = 0.0;   // walking between these times (s)
  double walkTo = 1e9;
  double temperatureC = 33.0;
  uint16_t batteryRaw = 900;
  double batteryEvery = 60.0;  // s between battery packets
  std::vector<uint32_t> tagWords;  // one tag packet each, sent at word / 64 s
  unsigned seed = 7;
};

struct GroundTruth {
  std::vector<BvpSample> bvp;
  std::vector<EdaSample> eda;
  std::vector<AccSample> acc;
  std::vector<int16_t> temperature;
  std::vector<uint16_t> battery;  // readings the decoder delivers
  std::vector<uint32_t> tags;
};

class SyntheticWristband {
 public:
  explicit SyntheticWristband(const StreamConfig &config) : c_(config), rng_(config.seed) {}

  std::vector<Packet> packets(GroundTruth &truth) {
    std::vector<Packet> out;
    bvpPackets(out, truth);
    accPackets(out, truth);
    edaPackets(out, truth);
    temperaturePackets(out, truth);
    batteryPackets(out, truth);
    for (uint32_t word : c_.tagWords) {
      Packet p{word / 64.0, kTag, {}};
      for (int i = 0; i < 4; ++i) p.payload[static_cast<size_t>(i)] = static_cast<uint8_t>(word >> (8 * i));
      out.push_back(p);
      truth.tags.push_back(word);
    }
    std::stable_sort(out.begin(), out.end(), [](const Packet &a, const Packet &b) { return a.time < b.time; });
    return out;
  }

  bool walking(double t) const { return c_.swingHz > 0.0 && t >= c_.walkFrom && t < c_.walkTo; }

 private:
  double noise() { return normal_(rng_); }

  // Green carries the pulse, both channels a small arm-swing artefact: the
  // motion canceller has something to remove but never sees strong motion.
  void bvpPackets(std::vector<Packet> &out, GroundTruth &truth) {
    const long total = static_cast<long>(c_.seconds * 64.0) / 11 * 11;
    int sequence = 0;
    int sum1 = 0, sum2 = 0;
    for (long n = 0; n < total; n += 11) {
      BitWriter w;
      for (long i = n; i < n + 11; ++i) {
        const double t = static_cast<double>(i) / 64.0;
        const double phase = 2.0 * kPi * c_.heartRateBpm / 60.0 * t;
        const double pulse = 150.0 * (std::sin(phase) + 0.35 * std::sin(2.0 * phase - 0.6));
        const double swing = walking(t) ? 12.0 * std::sin(2.0 * kPi * c_.swingHz * t) : 0.0;
        const int green = static_cast<int>(std::lround(pulse + swing + 2.0 * noise()));
        const int red = static_cast<int>(std::lround(swing + 2.0 * noise()));
        // Deltas are 7-bit: the sums follow the target as fast as they can.
        const int dGreen = std::clamp(green - sum2, -64, 63);
        const int dRed = std::clamp(red - sum1, -64, 63);
        w.put(static_cast<uint32_t>(dGreen) & 0x7Fu, 7);  // even delta: second sum
        w.put(static_cast<uint32_t>(dRed) & 0x7Fu, 7);    // odd delta: first sum
        sum2 += dGreen;
        sum1 += dRed;
        truth.bvp.push_back({sum1, sum2});
      }
      sequence = sequence % 63 + 1;  // 1..63: the 6-bit number runs modulo 63
      w.put(static_cast<uint32_t>(sequence), 6);
      out.push_back({static_cast<double>(n + 10) / 64.0, kBvp, w.bytes()});
    }
  }

  void accPackets(std::vector<Packet> &out, GroundTruth &truth) {
    const long total = static_cast<long>(c_.seconds * 32.0) / 6 * 6;
    int sequence = 0;
    for (long n = 0; n < total; n += 6) {
      Packet p{static_cast<double>(n + 5) / 32.0, kAcc, {}};
      for (int i = 0; i < 6; ++i) {
        const double t = static_cast<double>(n + i) / 32.0;
        const double s = walking(t) ? std::sin(2.0 * kPi * c_.swingHz * t) : 0.0;
        // The wrist held with x down: the orientation that counts 2x peaks.
        const AccSample a{axis(-40.0 + 25.0 * s), axis(-5.0 + 4.0 * s), axis(10.0 + 6.0 * s)};
        p.payload[static_cast<size_t>(3 * i)] = static_cast<uint8_t>(a.x);
        p.payload[static_cast<size_t>(3 * i + 1)] = static_cast<uint8_t>(a.y);
        p.payload[static_cast<size_t>(3 * i + 2)] = static_cast<uint8_t>(a.z);
        truth.acc.push_back(a);
      }
      sequence = sequence % 255 + 1;
      p.payload[19] = static_cast<uint8_t>(sequence);
      out.push_back(p);
    }
  }

  int8_t axis(double v) {
    return static_cast<int8_t>(std::clamp(std::lround(v + 1.5 * noise()), -128L, 127L));
  }

  // Skin conductance drifts slowly; on generation 4 the front end also steps
  // its offset setting down and up again by 9 (codes 2 and 1).
  EdaSample edaAt(double t) {
    if (c_.generation == 4) {
      constexpr int kSteps[4] = {0, 1, 2, 1};  // steps of 9 below the starting setting
      const int steps = kSteps[static_cast<long>(std::floor(t / 30.0)) % 4];
      const double fast = 650.0 - 40.0 * std::sin(2.0 * kPi * t / 90.0) + 2.0 * noise();
      return {static_cast<uint16_t>(std::lround(fast)), static_cast<uint16_t>(1000 - 9 * steps)};
    }
    const double fast = 2500.0 + 80.0 * std::sin(2.0 * kPi * t / 90.0) + 3.0 * noise();
    return {static_cast<uint16_t>(std::lround(fast)), static_cast<uint16_t>(1950)};
  }

  void edaPackets(std::vector<Packet> &out, GroundTruth &truth) {
    int sequence = 0;
    if (c_.generation == 4 && c_.eda16Hz) {
      const long total = static_cast<long>(c_.seconds * 16.0);
      int base = 0;
      long n = 0;
      bool first = true;
      while (n + 12 <= total) {
        BitWriter w;
        int words = 0;
        while (words < 12) {
          const EdaSample s = edaAt(static_cast<double>(n) / 16.0);
          const int change = static_cast<int>(s.slow) - base;
          uint32_t code;
          if (first) {
            // A code-3 word sets the base from the word after it; only the
            // first packet needs one, and it sits at the start of it.
            w.put((3u << 10) | (s.fast & 0x3FFu), 12);
            w.put(static_cast<uint32_t>(s.slow + 9), 12);
            words += 2;
            base = s.slow;
            first = false;
          } else {
            if (change == 0) code = 0;
            else if (change == 9) code = 1;
            else if (change == -9) code = 2;
            else throw std::logic_error("the synthetic offset moves in steps of 9");
            w.put((code << 10) | (s.fast & 0x3FFu), 12);
            ++words;
            base = s.slow;
          }
          truth.eda.push_back({static_cast<uint16_t>(s.fast & 0x3FFu), s.slow});
          ++n;
        }
        sequence = sequence % 255 + 1;
        Packet p{static_cast<double>(n - 1) / 16.0, kEda, w.bytes()};
        p.payload[19] = static_cast<uint8_t>(sequence);
        out.push_back(p);
      }
      return;
    }
    const long total = static_cast<long>(c_.seconds * 4.0) / 6 * 6;
    for (long n = 0; n < total; n += 6) {
      BitWriter w;
      for (long i = n; i < n + 6; ++i) {
        const EdaSample s = edaAt(static_cast<double>(i) / 4.0);
        w.put(s.fast & 0xFFFu, 12);
        w.put(s.slow & 0xFFFu, 12);
        truth.eda.push_back({static_cast<uint16_t>(s.fast & 0xFFFu), static_cast<uint16_t>(s.slow & 0xFFFu)});
      }
      sequence = sequence % 255 + 1;
      Packet p{static_cast<double>(n + 5) / 4.0, kEda, w.bytes()};
      p.payload[19] = static_cast<uint8_t>(sequence);
      out.push_back(p);
    }
  }

  void temperaturePackets(std::vector<Packet> &out, GroundTruth &truth) {
    const long total = static_cast<long>(c_.seconds * 4.0) / 8 * 8;
    for (long n = 0; n < total; n += 8) {
      Packet p{static_cast<double>(n + 7) / 4.0, kTemperature, {}};
      for (int i = 0; i < 8; ++i) {
        const double t = static_cast<double>(n + i) / 4.0;
        const double celsius = c_.temperatureC + 0.3 * std::sin(2.0 * kPi * t / 120.0);
        const auto raw = static_cast<int16_t>(std::lround((celsius + 273.15) / 0.02));
        const auto bits = static_cast<uint16_t>(raw);
        p.payload[static_cast<size_t>(2 * i)] = static_cast<uint8_t>(bits & 0xFFu);
        p.payload[static_cast<size_t>(2 * i + 1)] = static_cast<uint8_t>(bits >> 8);
        truth.temperature.push_back(raw);
      }
      out.push_back(p);
    }
  }

  void batteryPackets(std::vector<Packet> &out, GroundTruth &truth) {
    bool started = false;
    for (double t = c_.batteryEvery; t <= c_.seconds; t += c_.batteryEvery) {
      BitWriter w;
      uint16_t readings[16];
      for (int k = 0; k < 16; ++k) {
        readings[k] = static_cast<uint16_t>(c_.batteryRaw - (k % 3));
        w.put(readings[k], 10);
      }
      if (!started) {
        truth.battery.push_back(readings[13]);
        started = true;
      } else {
        for (int k = 0; k < 14; ++k) truth.battery.push_back(readings[k]);
      }
      out.push_back({t, kBattery, w.bytes()});
    }
  }

  StreamConfig c_;
  std::mt19937 rng_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

}  // namespace device_test
