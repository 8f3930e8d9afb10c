// What the device tests share: device records, a device session that keeps
// every value and result it hands back, files read whole, temporary folders.
#ifndef TAVRIC_TESTS_DEVICE_HARNESS_H
#define TAVRIC_TESTS_DEVICE_HARNESS_H

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tavric/device/device_manager.h"
#include "tavric/device/device_session.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"

namespace device_test {

inline DeviceInfo makeInfo(const char *id, int generation, int v1, int v2, int v3, int v4, int v5, int v6) {
  DeviceInfo info{};
  std::strncpy(info.deviceId, id, sizeof info.deviceId - 1);
  info.generation = generation;
  info.version1 = v1;
  info.version2 = v2;
  info.version3 = v3;
  info.version4 = v4;
  info.version5 = v5;
  info.version6 = v6;
  return info;
}

struct Timed {
  float value;
  double time;
};

struct Result {
  int code;  // quality, validity or step type
  float value;
  double time;
};

struct MetReport {
  int steps;
  float met;
  float temperature;
  float time;
  double period;
};

// One wristband through a device session, every value and result it hands
// back kept. The recording set-up is the test's: any of recording_setup.h's,
// run on the session's fresh device manager (dm once set up).
class Harness {
 public:
  Harness(const DeviceInfo &info, const char *baseFolder, float rate = 64.0f) : base_(baseFolder), rate_(rate) {
    DeviceSessionCallbacks c{};
    c.userData = this;
    c.bvp = [](void *u, double t, float v, int, int) { self(u).bvp.push_back({v, t}); };
    c.eda = [](void *u, double t, float g, int, int) { self(u).gsr.push_back({g, t}); };
    c.acc = [](void *u, double t, int, int, int) { self(u).accTimes.push_back(t); };
    c.battery = [](void *u, double t, float level, int) { self(u).battery.push_back({level, t}); };
    c.temperature = [](void *u, double t, float celsius, int) { self(u).temperature.push_back({celsius, t}); };
    // An offline decoder dates a tag by the BVP sample count in its word.
    c.tag = [](void *u, double, uint32_t word) {
      Harness &h = self(u);
      DeviceManager_addSampleToTag(h.dm, static_cast<int>(word), h.rate_);
    };
    c.heartRate = [](void *u, double t, float hr, int quality) { self(u).hr.push_back({quality, hr, t}); };
    c.interval = [](void *u, double t, float ibi, int validity) { self(u).ibi.push_back({validity, ibi, t}); };
    c.step = [](void *u, double t, int type, float cadence) { self(u).steps.push_back({type, cadence, t}); };
    c.met = [](void *u, float time, float met, int steps, float temperature, double period) {
      self(u).met.push_back({steps, met, temperature, time, period});
    };
    DeviceSession_init(&session, &info, rate, &c);
  }
  ~Harness() { DeviceSession_dealloc(session); }
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  // setUp(dm, info): one of the DeviceManager_initSignalHandlers... calls.
  template <class SetUp>
  int setUp(SetUp setUp) {
    const int result = DeviceSession_setUpWith(
        session, base_.c_str(),
        [](void *u, DeviceManager *d, const DeviceInfo *info) { (*static_cast<SetUp *>(u))(d, info); }, &setUp);
    dm = DeviceSession_deviceManager(session);
    return result;
  }
  int handle(const uint8_t *payload, int characteristic) {
    return DeviceSession_handle(session, payload, TAVRIC_PACKET_PAYLOAD_SIZE, characteristic);
  }
  void finish() { DeviceSession_finish(session); }

  DeviceSession *session = nullptr;
  DeviceManager *dm = nullptr;
  std::vector<Timed> bvp, gsr, battery, temperature;
  std::vector<double> accTimes;
  std::vector<Result> hr, ibi, steps;
  std::vector<MetReport> met;

 private:
  static Harness &self(void *u) { return *static_cast<Harness *>(u); }
  std::string base_;
  float rate_;
};

inline std::vector<uint8_t> readBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string readText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh, empty folder per test, removed afterwards.
class TempFolder {
 public:
  explicit TempFolder(const std::string &name)
      : path_(std::filesystem::temp_directory_path() / ("tavric_device_" + name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path &path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace device_test

#endif
