// Wires a packet handler to a device manager the way a native caller does
// (the bridge's glue without the JVM) and keeps every value and result the
// device manager hands back.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tavric/device/device_manager.h"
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

class Harness {
 public:
  Harness(const DeviceInfo &info, const char *baseFolder, float rate = 64.0f) : rate_(rate) {
    DeviceManager_init(&dm, baseFolder);
    DeviceManager_setDeviceData(dm, &info);
    dm->userData = this;
    dm->hrCallback = [](void *u, int quality, float hr, double t) { self(u).hr.push_back({quality, hr, t}); };
    dm->ibiCallback = [](void *u, int validity, float ibi, double t) { self(u).ibi.push_back({validity, ibi, t}); };
    dm->stepCallback = [](void *u, int type, float cadence, double t) { self(u).steps.push_back({type, cadence, t}); };
    dm->metCallback = [](void *u, int steps, float met, float temperature, float time, double period) {
      self(u).met.push_back({steps, met, temperature, time, period});
    };
    PacketHandler_init(&handler);
    PacketHandler_setDeviceInfo(handler, &info);
    handler->userData = this;
    handler->addSampleToBvp = [](void *u, int first, int second) {
      Harness &h = self(u);
      const float v = DeviceManager_addSampleToBvp(h.dm, first, second, h.rate_);
      h.bvp.push_back({v, h.dm->bvpTimestamp});
    };
    handler->addSampleToGsr = [](void *u, uint16_t first, uint16_t second) {
      Harness &h = self(u);
      const float g = DeviceManager_addSampleToGsr(h.dm, first, second, h.rate_);
      h.gsr.push_back({g, h.dm->gsrTimestamp});
    };
    handler->addSampleToAcc = [](void *u, int x, int y, int z) {
      Harness &h = self(u);
      DeviceManager_addSampleToAcc(h.dm, static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z),
                                   h.rate_);
      h.accTimes.push_back(h.dm->accTimestamp);
    };
    handler->addSampleToBattery = [](void *u, uint16_t raw) {
      Harness &h = self(u);
      h.battery.push_back({DeviceManager_addSampleToBattery(h.dm, raw, h.rate_), h.dm->batteryTimestamp});
    };
    handler->addSampleToSt = [](void *u, int raw) {
      Harness &h = self(u);
      const float t = DeviceManager_addSampleToSt(h.dm, DeviceManager_temperatureFromRaw(h.dm, raw), h.rate_);
      h.temperature.push_back({t, h.dm->temperatureTimestamp});
    };
    // An offline decoder dates a tag by the BVP sample count in its word.
    handler->addSampleToTag = [](void *u, uint32_t word) {
      Harness &h = self(u);
      DeviceManager_addSampleToTag(h.dm, static_cast<int>(word), h.rate_);
    };
    handler->logErrorPacketFromDevice = [](void *, const uint8_t *) {};
  }
  ~Harness() {
    PacketHandler_dealloc(handler);
    DeviceManager_dealloc(dm);
  }
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  void handle(const uint8_t *payload, int characteristic) { PacketHandler_handlePacket(handler, payload, characteristic); }

  DeviceManager *dm = nullptr;
  PacketHandler *handler = nullptr;
  std::vector<Timed> bvp, gsr, battery, temperature;
  std::vector<double> accTimes;
  std::vector<Result> hr, ibi, steps;
  std::vector<MetReport> met;

 private:
  static Harness &self(void *u) { return *static_cast<Harness *>(u); }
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
