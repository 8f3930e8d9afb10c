// Host calls in odd places of a streaming run, through the JNI entry points
// against a stand-in JNI environment: a description or a rate changed while a
// run goes on, a second init, versions the run header cannot carry. The run
// must decode and log with one description, its clock must keep stepping, and
// what the bridge does instead of the host's call is said on the system log.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/bridge/jni_entry_points_internal.h"
#include "tavric/device/device_manager.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/recording/packet_saver.h"
#include "tools/log_fixture.h"

namespace fs = std::filesystem;

namespace {

using tavric::bridge::gBridge;

// Strings are their characters, arrays their bytes, objects any address;
// method IDs point at their interned names so that upcalls can be told apart.
struct Upcall {
  std::string method;
  jobject target;
  double first, second;
};

struct FakeJni {
  JNIInvokeInterface_ invoke{};
  JNINativeInterface_ native{};
  JavaVM vm{};
  JNIEnv env{};
  std::map<std::string, std::string> names;  // interned method names
  std::vector<Upcall> upcalls;
  // Called from inside every upcall while set (the host calling back in).
  std::function<void(const std::string &method)> meddle;
};

FakeJni *fake = nullptr;

jint getEnv(JavaVM *, void **env, jint) {
  *env = &fake->env;
  return JNI_OK;
}
jint attach(JavaVM *, void **env, void *) {
  *env = &fake->env;
  return JNI_OK;
}
jint detach(JavaVM *) { return JNI_OK; }
jboolean exceptionCheck(JNIEnv *) { return JNI_FALSE; }
void exceptionVoid(JNIEnv *) {}
jclass getObjectClass(JNIEnv *, jobject object) { return reinterpret_cast<jclass>(object); }
jmethodID getMethodId(JNIEnv *, jclass, const char *name, const char *) {
  const std::string &interned = fake->names.emplace(name, name).first->second;
  return reinterpret_cast<jmethodID>(const_cast<char *>(interned.c_str()));
}
void deleteRef(JNIEnv *, jobject) {}
jobject newGlobalRef(JNIEnv *, jobject object) { return object; }
const char *getStringUtfChars(JNIEnv *, jstring text, jboolean *) { return reinterpret_cast<const char *>(text); }
void releaseStringUtfChars(JNIEnv *, jstring, const char *) {}
jsize getArrayLength(JNIEnv *, jarray array) {
  return static_cast<jsize>(reinterpret_cast<std::vector<uint8_t> *>(array)->size());
}
void getByteArrayRegion(JNIEnv *, jbyteArray array, jsize start, jsize length, jbyte *out) {
  const auto &bytes = *reinterpret_cast<std::vector<uint8_t> *>(array);
  std::memcpy(out, bytes.data() + start, static_cast<size_t>(length));
}
void callVoidMethodV(JNIEnv *, jobject target, jmethodID method, va_list args) {
  Upcall u{reinterpret_cast<const char *>(method), target, 0.0, 0.0};
  if (u.method == "didReceiveBVP") {
    u.first = va_arg(args, jdouble);
    u.second = va_arg(args, jdouble);
  }
  fake->upcalls.push_back(u);
  if (fake->meddle) fake->meddle(u.method);
}

jstring text(const char *s) { return reinterpret_cast<jstring>(const_cast<char *>(s)); }

std::vector<uint8_t> readBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HostMisuse : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gBridge;
    gBridge = tavric::bridge::BridgeState{};
    fake = &jni_;
    jni_.invoke.GetEnv = getEnv;
    jni_.invoke.AttachCurrentThread = attach;
    jni_.invoke.DetachCurrentThread = detach;
    jni_.native.ExceptionCheck = exceptionCheck;
    jni_.native.ExceptionDescribe = exceptionVoid;
    jni_.native.ExceptionClear = exceptionVoid;
    jni_.native.GetObjectClass = getObjectClass;
    jni_.native.GetMethodID = getMethodId;
    jni_.native.DeleteLocalRef = deleteRef;
    jni_.native.DeleteGlobalRef = deleteRef;
    jni_.native.NewGlobalRef = newGlobalRef;
    jni_.native.GetStringUTFChars = getStringUtfChars;
    jni_.native.ReleaseStringUTFChars = releaseStringUtfChars;
    jni_.native.GetArrayLength = getArrayLength;
    jni_.native.GetByteArrayRegion = getByteArrayRegion;
    jni_.native.CallVoidMethodV = callVoidMethodV;
    jni_.vm.functions = &jni_.invoke;
    jni_.env.functions = &jni_.native;
    gBridge.javaVM = &jni_.vm;
    folder_ = fs::temp_directory_path() / ("tavric_host_misuse_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "logs");
  }
  void TearDown() override {
    PacketHandler_dealloc(gBridge.packetHandler);
    DeviceManager_dealloc(gBridge.deviceManager);
    PacketSaver_dealloc(gBridge.packetSaver);
    gBridge = saved_;
    fake = nullptr;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  JNIEnv *env() { return &jni_.env; }
  jobject host(int k) { return reinterpret_cast<jobject>(&hosts_[k]); }

  void init(int k) { Java_com_quelton_tavrilo_TavriloCWrapper_init(env(), nullptr, host(k), host(k)); }
  void setDeviceInfo(const char *id, int generation, int version5 = 5) {
    Java_com_quelton_tavrilo_TavriloCWrapper_setDeviceInfo(env(), nullptr, text(id), generation, 1, 2, 3, 4, version5,
                                                            6, 0);
  }
  void before() {
    Java_com_quelton_tavrilo_TavriloCWrapper_beforeStreamingStarts(env(), nullptr, text(folder_.c_str()));
  }
  void after(const char *run) {
    const std::string logs = (folder_ / "logs").string();
    Java_com_quelton_tavrilo_TavriloCWrapper_afterStreamingStarts(env(), nullptr, text("run"), text(logs.c_str()),
                                                                   text(run), 1.7e9);
  }
  void startRun(const char *run) {
    init(0);
    Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(env(), nullptr, 64.0);
    setDeviceInfo("AD0001", 4);
    before();
    after(run);
  }
  void bvpPacket() {
    sequence_ = sequence_ % 63 + 1;
    std::array<int, 22> deltas{};
    deltas[0] = 1;
    std::vector<uint8_t> bytes = tools_test::bvpPacket(deltas, sequence_).bytes;
    Java_com_quelton_tavrilo_TavriloCWrapper_handlePacket(env(), nullptr, reinterpret_cast<jbyteArray>(&bytes), 0);
  }
  std::vector<Upcall> bvp() const {
    std::vector<Upcall> out;
    for (const Upcall &u : jni_.upcalls) {
      if (u.method == "didReceiveBVP") out.push_back(u);
    }
    return out;
  }

  FakeJni jni_;
  tavric::bridge::BridgeState saved_;
  fs::path folder_;
  int hosts_[2] = {0, 0};
  int sequence_ = 0;
};

// The run decodes with the description beforeStreamingStarts installed; a
// description set after it must not name or head the run's log, or the log
// would decode offline as another device.
TEST_F(HostMisuse, ADescriptionSetWhileARunStartsLeavesTheRunAndItsLogWithTheFirst) {
  init(0);
  Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(env(), nullptr, 64.0);
  setDeviceInfo("AD0001", 4);
  before();
  testing::internal::CaptureStderr();
  setDeviceInfo("AD0009", 3);
  const std::string said = testing::internal::GetCapturedStderr();
  after("r");
  bvpPacket();
  Java_com_quelton_tavrilo_TavriloCWrapper_closeFiles(env(), nullptr);

  EXPECT_NE(said.find("setDeviceInfo during a streaming run: the run keeps the description it started with"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(folder_ / "logs" / "AD0009_r.log"));
  const std::vector<uint8_t> log = readBytes(folder_ / "logs" / "AD0001_r.log");
  ASSERT_EQ(log.size(), 2u * 21);
  EXPECT_EQ(log[13], 4) << "the header carries the generation the run decodes";
  EXPECT_EQ(bvp().size(), 11u) << "decoded as generation 4, as the log says";

  // Between runs the new description is taken as before.
  before();
  after("next");
  EXPECT_TRUE(fs::exists(folder_ / "logs" / "AD0009_next.log"));
}

// 0, NaN, an infinity or an absurd rate would date the rest of the run at
// infinity or backwards; the bridge keeps the rate it has and says so.
TEST_F(HostMisuse, SampleRatesOutsideOneTo1024AreRefusedAndTheClockKeepsItsStep) {
  startRun("rates");
  bvpPacket();
  const double rates[] = {0.0, -64.0, std::nan(""), INFINITY, -INFINITY, 1e308, 0.5, 1025.0, 5e-324};
  testing::internal::CaptureStderr();
  for (double rate : rates) {
    Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(env(), nullptr, rate);
    bvpPacket();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("setSampleRate(0) ignored: the rate must be from 1 to 1024; it stays 64"), std::string::npos)
      << said;
  const std::vector<Upcall> samples = bvp();
  ASSERT_EQ(samples.size(), 11u * (1 + std::size(rates)));
  for (size_t i = 1; i < samples.size(); ++i) {
    ASSERT_TRUE(std::isfinite(samples[i].second)) << i;
    EXPECT_NEAR(samples[i].second - samples[i - 1].second, 1.0 / 64, 1e-9) << i;
  }
  Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(env(), nullptr, 32.0);
  bvpPacket();
  EXPECT_NEAR(bvp().back().second - bvp()[bvp().size() - 2].second, 1.0 / 32, 1e-9) << "a sane rate is taken";
}

// A new decoder knows no device; during a run it must take the run's, or
// nothing is decoded and neither host hears anything for the rest of the run.
TEST_F(HostMisuse, ASecondInitDuringARunKeepsDecodingForTheNewHost) {
  startRun("again");
  bvpPacket();
  ASSERT_EQ(bvp().size(), 11u);
  testing::internal::CaptureStderr();
  init(1);
  const std::string said = testing::internal::GetCapturedStderr();
  bvpPacket();
  const std::vector<Upcall> samples = bvp();
  ASSERT_EQ(samples.size(), 22u);
  EXPECT_EQ(samples.back().target, host(1));
  EXPECT_NE(said.find("init during a streaming run: the run goes on with its device description"), std::string::npos)
      << said;
}

// The run header keeps a byte of each of version2..version5 (two of
// version6) while the live decoder compares full values: versions it cannot
// carry are said, so that a live and an offline decode never differ unsaid.
TEST_F(HostMisuse, VersionsTheRunHeaderCannotCarryAreSaid) {
  const struct {
    int version5;
    bool said;
  } cases[] = {{2, false}, {255, false}, {258, true}, {-1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version5);
    gBridge.reported = 0;
    testing::internal::CaptureStderr();
    setDeviceInfo("AD0001", 4, c.version5);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("do not fit the run header") != std::string::npos, c.said) << said;
    EXPECT_EQ(gBridge.deviceInfo.version5, c.version5) << "the live description keeps the host's value";
  }
}

// What the header cannot hold is logged whole in the record after it; a run
// whose versions fit logs the header alone, as it always has.
TEST_F(HostMisuse, VersionsTheRunHeaderCannotCarryFollowItWhole) {
  const int cases[] = {2, 255, 258, -1};
  for (int version5 : cases) {
    SCOPED_TRACE(version5);
    init(0);
    Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(env(), nullptr, 64.0);
    testing::internal::CaptureStderr();
    setDeviceInfo("AD0001", 4, version5);
    before();
    const std::string run = "v" + std::to_string(version5 + 10);
    after(run.c_str());
    bvpPacket();
    Java_com_quelton_tavrilo_TavriloCWrapper_closeFiles(env(), nullptr);
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> log = readBytes(folder_ / "logs" / ("AD0001_" + run + ".log"));
    tools_test::Device d;
    d.id = "AD0001";
    d.version5 = version5;
    d.version6 = 6;
    std::vector<tools_test::Record> expected = {tools_test::runHeader(d)};
    if (version5 < 0 || version5 > 255) expected.push_back(tools_test::runHeaderExtension(d));
    ASSERT_EQ(log.size(), 21 * (expected.size() + 1));
    for (size_t r = 0; r < expected.size(); ++r) {
      EXPECT_TRUE(std::equal(expected[r].begin(), expected[r].end(), log.begin() + static_cast<long>(21 * r))) << r;
    }
    EXPECT_EQ(log[21 * expected.size()], 0) << "then the BVP packet";
  }
}

// closeFiles flushes the robust analytics, whose upcalls come after the last
// packet: a host calling any entry point from inside any of them (or from the
// MET report) must be refused as from inside a packet's upcalls, or it frees
// the run the flush is still walking.
TEST_F(HostMisuse, EntryPointsCalledFromUpcallsDuringCloseFilesAreIgnored) {
  startRun("close");
  ASSERT_NE(gBridge.deviceManager->robustAnalytics, nullptr) << "the fake host declares the robust upcalls";
  // Walking: the cadence tracker holds a partial report for the flush.
  int sequence = 0;
  for (int k = 0; k < 5 * 32 / 6; ++k) {
    std::array<std::array<int8_t, 3>, 6> xyz{};
    for (int i = 0; i < 6; ++i)
      xyz[static_cast<size_t>(i)] = {0, 0, static_cast<int8_t>(64 + ((6 * k + i) % 16 < 8 ? 40 : -40))};
    sequence = sequence % 255 + 1;
    std::vector<uint8_t> bytes = tools_test::accPacket(xyz, sequence).bytes;
    Java_com_quelton_tavrilo_TavriloCWrapper_handlePacket(env(), nullptr, reinterpret_cast<jbyteArray>(&bytes), 2);
    if (k % 2 == 0) bvpPacket();
  }
  DeviceManager *const run = gBridge.deviceManager;
  const size_t upcallsBefore = jni_.upcalls.size();
  std::set<std::string> meddledFrom;
  int calls = 0;
  jni_.meddle = [&](const std::string &method) {
    meddledFrom.insert(method);
    std::vector<uint8_t> bytes = tools_test::bvpPacket({}, 5).bytes;
    before();
    after("again");
    init(1);
    Java_com_quelton_tavrilo_TavriloCWrapper_resetCounters(env(), nullptr);
    Java_com_quelton_tavrilo_TavriloCWrapper_handlePacket(env(), nullptr, reinterpret_cast<jbyteArray>(&bytes), 0);
    Java_com_quelton_tavrilo_TavriloCWrapper_closeFiles(env(), nullptr);
    ++calls;
  };
  testing::internal::CaptureStderr();
  Java_com_quelton_tavrilo_TavriloCWrapper_closeFiles(env(), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  jni_.meddle = nullptr;
  EXPECT_TRUE(meddledFrom.count("didReceiveRobustSteps")) << "no robust upcall during closeFiles";
  EXPECT_EQ(calls, static_cast<int>(jni_.upcalls.size() - upcallsBefore));
  EXPECT_EQ(gBridge.deviceManager, run) << "the run was not replaced from inside an upcall";
  EXPECT_NE(said.find("ignored: called from inside an upcall"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(folder_ / "logs" / "AD0001_again.log"));
}

// A device ID names the raw log and heads INFO line by line; a run name
// names the log: a control character in either is refused, as a path
// separator is.
TEST_F(HostMisuse, ControlCharactersInTheDeviceIdOrRunNameAreRefused) {
  init(0);
  Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(env(), nullptr, 64.0);
  setDeviceInfo("AD0001", 4);
  testing::internal::CaptureStderr();
  Java_com_quelton_tavrilo_TavriloCWrapper_setDeviceId(env(), nullptr, text("AD0001\nBVP_sampleRate=1"));
  setDeviceInfo("AD\r0002", 4);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(gBridge.deviceInfo.deviceId, "AD0001");
  EXPECT_NE(said.find("setDeviceId ignored: the device ID holds a control character"), std::string::npos) << said;

  before();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  after("run\nname");
  const std::string refused = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
  EXPECT_NE(refused.find("run name run\\x0aname holds a path separator, \"..\" or a control character"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(fs::is_empty(folder_ / "logs"));
}

}  // namespace
