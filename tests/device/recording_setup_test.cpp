// The three recording set-ups, the INFO file and the refusal of folders and
// paths that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <set>
#include <string>

#include "platform/log_capture.h"
#include "harness.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"

namespace {

using device_test::makeInfo;
using device_test::readText;
using device_test::TempFolder;
namespace fs = std::filesystem;

// Drives a device manager by hand and checks either the fields a set-up leaves behind or the files
// found on disk. Tests create the manager on a base folder, run one set-up or several, feed
// samples or set the counters directly, then call closeFiles or saveInfoFile where output matters,
// and release it. Order counts: the set-up fixes ring sizes, folders and the start time that later
// samples are dated from, and what is still in the rings reaches the files at closeFiles. The
// helpers look a recorder up by its name, list a folder's files, and choose the set-up by mode.
SignalHandler *handlerNamed(const DeviceManager *dm, const std::string &name) {
  SignalHandler *const all[] = {dm->gsrHandler,  dm->gsrFastHandler, dm->gsrSlowHandler, dm->batteryHandler,
                                dm->temperatureHandler, dm->tagHandler, dm->accXHandler, dm->accYHandler,
                                dm->accZHandler, dm->bvpHandler,     dm->bvpRedHandler,  dm->bvpGreenHandler,
                                dm->hrHandler,   dm->hrQiHandler};
  for (SignalHandler *h : all) {
    // The comparison is of text, not of pointers. Missing or unnamed recorders are passed over, so
    // a failed lookup ends in a null that the caller can assert on.
    if (h != nullptr && h->name != nullptr && name == h->name) return h;
  }
  return nullptr;
}

// Paths come back relative to the folder, such as run/BVP, at whatever depth. Folders are left
// out, so an empty set means no files even where subfolders were prepared. The folder must exist,
// or the iterator throws.
std::set<std::string> filesIn(const fs::path &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

// The modes read the folder argument differently: live joins it to the manager's base folder, so
// run becomes /base/run, while both offline modes take it as the complete path.
enum class Mode { kLive, kFolder, kMemoryDump };

// The start time is used by the offline modes alone; a live set-up takes none, so callers may pass
// any value with kLive.
void setUp(DeviceManager *dm, Mode which, const std::string &folder, const char *dataName, const DeviceInfo *info,
           double start) {
  switch (which) {
    case Mode::kLive:
      DeviceManager_initSignalHandlers(dm, folder.c_str(), dataName, info);
      break;
    case Mode::kFolder:
      DeviceManager_initSignalHandlersForOfflineFolder(dm, folder.c_str(), dataName, info, start);
      break;
    case Mode::kMemoryDump:
      DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, folder.c_str(), dataName, info, start);
      break;
  }
}

TEST(RecordingSetUp, EachSetUpSizesNamesAndSwitchesItsRecorders) {
  // Expected ring capacities per mode. For the signals at 64, 32 and 4 Hz they are spans of time:
  // BVP at 64 Hz holds 7680 / 64 = 120 s live, 76800 / 64 = 20 minutes for a folder and 5529600 /
  // 64 = 86400 s, a day, for a dump. AccX at 32 Hz and GSR at 4 Hz give the same three spans.
  // Battery, HR and HR_qi do not follow this rule, so a change of span does not carry over to
  // their rows.
  struct Ring {
    const char *name;
    int live, folder, dump;
  } rings[] = {
      {"AccX", 3840, 38400, 2764800},       {"AccY", 3840, 38400, 2764800},     {"AccZ", 3840, 38400, 2764800},
      {"BVP", 7680, 76800, 5529600},        {"BVP_green", 7680, 76800, 5529600}, {"BVP_red", 7680, 76800, 5529600},
      {"GSR", 480, 4800, 345600},           {"GSR_fast", 480, 4800, 345600},     {"GSR_slow", 480, 4800, 345600},
      {"battery", 30, 300, 21600},          {"temperature", 480, 4800, 345600},  {"tag", 480, 4800, 345600},
      {"HR", 10, 480, 86400},               {"HR_qi", 10, 480, 86400},
  };
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  for (Mode which : {Mode::kLive, Mode::kFolder, Mode::kMemoryDump}) {
    SCOPED_TRACE(static_cast<int>(which));
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, "/base");
    DeviceManager_setDeviceData(dm, &info);
    setUp(dm, which, which == Mode::kLive ? "run" : "/offline/run", "data", &info, 1500000000.5);
    // The memory dump is the one mode that writes per-signal files, so this flag is also what the
    // MET and INFO switches are compared with below.
    const int recording = which == Mode::kMemoryDump ? 1 : 0;
    for (const Ring &r : rings) {
      SCOPED_TRACE(r.name);
      SignalHandler *h = handlerNamed(dm, r.name);
      ASSERT_NE(h, nullptr);
      const int capacity = which == Mode::kLive ? r.live : which == Mode::kFolder ? r.folder : r.dump;
      EXPECT_EQ(h->capacity, capacity);
      ASSERT_NE(h->buffer, nullptr);
      // The recorder and its ring each keep a capacity, and the two have to agree.
      EXPECT_EQ(h->buffer->capacity, capacity);
      // The tag file holds times, and near 1.5e9 neighbouring floats are 128 apart, so the tag
      // ring needs doubles while the other thirteen do without.
      EXPECT_EQ(h->isDouble, std::string(r.name) == "tag" ? 1 : 0);
      EXPECT_EQ(h->recording, recording);
      EXPECT_STREQ(h->folder, which == Mode::kLive ? "/base/run" : "/offline/run");
      EXPECT_EQ(h->deviceInfo.generation, 4);
      // Only the live set-up primes the heart-rate rings with nine zeros.
      const bool primed = which == Mode::kLive && (std::string(r.name) == "HR" || std::string(r.name) == "HR_qi");
      // Nine zeros in a live ring of ten leave one free place, so the first real estimate
      // completes it.
      EXPECT_EQ(h->buffer->writeIndex, primed ? 9 : 0);
    }
    ASSERT_NE(dm->metManager, nullptr);
    EXPECT_EQ(dm->metManager->writeFile, recording);
    EXPECT_STREQ(dm->metManager->folder, which == Mode::kLive ? "/base/run" : "/offline/run");
    // The MET manager's user pointer has to lead back to this very device manager.
    EXPECT_EQ(dm->metManager->metUserData, dm);
    EXPECT_EQ(dm->infoFileEnabled, recording);
    // The interval files follow a different switch from the signal files: they are on for both
    // offline modes. A folder run therefore has recording at 0 and still writes its intervals.
    EXPECT_EQ(dm->rrIbiManager->rawBuffer->fileEnabled, which == Mode::kLive ? 0 : 1);
    EXPECT_EQ(dm->beatIbiManager->rawBuffer->fileEnabled, which == Mode::kLive ? 0 : 1);
    EXPECT_STREQ(dm->dataName, "data");
    DeviceManager_dealloc(dm);
  }
}

TEST(RecordingSetUp, OfflineSetUpsDateFromTheStartAndNameTheIbiFiles) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  DeviceManager *dm = nullptr;
  DeviceManager_init(&dm, "/base");
  DeviceManager_setDeviceData(dm, &info);
  DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, "/offline/run", "data", &info, 1500000000.7);
  // The whole seconds are cut, not rounded: a start ending in .7 would otherwise give 1500000001.
  // The full start is kept beside them for dating samples.
  EXPECT_EQ(dm->startSeconds, 1500000000);
  EXPECT_EQ(dm->startTimestamp, 1500000000.7);
  const IBIManager *beat = dm->beatIbiManager;
  const IBIManager *rr = dm->rrIbiManager;
  // The .dat names carry the start with five decimals and sit under base folder and data name. The
  // secondary paths lie in the run folder instead, which is why the two can be refused separately
  // when one does not fit.
  EXPECT_STREQ(beat->rawBuffer->primaryPath, "/base/data/1500000000.70000_IBI.dat");
  EXPECT_STREQ(beat->goodBuffer->primaryPath, "/base/data/1500000000.70000_IBI_GOOD.dat");
  EXPECT_STREQ(beat->goodBuffer->secondaryPath, "/offline/run/IBI");
  EXPECT_STREQ(rr->rawBuffer->secondaryPath, "/offline/run/RR");
  // The RR intervals have no .dat counterpart: an empty primary path leaves the run folder's RR as
  // their one file.
  EXPECT_STREQ(rr->rawBuffer->primaryPath, "");
  EXPECT_EQ(beat->goodBuffer->fileEnabled, 1);
  EXPECT_EQ(beat->rawBuffer->startTime, 1500000000.7);
  EXPECT_EQ(beat->goodBuffer->startTime, 1500000000.7);
  EXPECT_EQ(rr->rawBuffer->startTime, 1500000000.7);

  // The first sample of a signal is dated one step after the start, not at the start. The rate
  // passed in is the BVP rate throughout, and the steps are multiples of its period: 1/64 s for
  // BVP, 2/64 for acceleration, 16/64 for temperature and conductance, and 1280/64 = 20 s for
  // battery.
  DeviceManager_addSampleToBvp(dm, 1, 2, 64.0f);
  DeviceManager_addSampleToAcc(dm, 1, 2, 3, 64.0);
  DeviceManager_addSampleToSt(dm, 30.0f, 64.0);
  DeviceManager_addSampleToBattery(dm, 900, 64.0);
  DeviceManager_addSampleToGsr(dm, 600, 1000, 64.0f);
  EXPECT_EQ(dm->bvpTimestamp, 1500000000.7 + 1.0 / 64);
  EXPECT_EQ(dm->accTimestamp, 1500000000.7 + 2.0 / 64);
  EXPECT_EQ(dm->temperatureTimestamp, 1500000000.7 + 16.0 / 64);
  EXPECT_EQ(dm->batteryTimestamp, 1500000000.7 + 20.0);
  EXPECT_EQ(dm->gsrTimestamp, 1500000000.7 + 0.25);
  // Samples are not written (the memory-dump rings flush once a half-day fills)
  // because closeFiles is never reached: the release alone writes nothing.
  DeviceManager_dealloc(dm);
}

// closeFiles in the middle of a run, or twice, must leave each sample in the
// per-signal files once: they carry no times, so a repeated stretch would
// misdate every later sample.
TEST(RecordingSetUp, CloseFilesMidRunOrTwiceWritesEachSampleOnce) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  TempFolder folder("close_twice");
  DeviceManager *dm = nullptr;
  DeviceManager_init(&dm, folder.str().c_str());
  DeviceManager_setDeviceData(dm, &info);
  DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, folder.str().c_str(), "data", &info, 1500000000.0);
  // One acceleration sample goes in per BVP sample, twice the device's real share, so that one
  // count serves for checking both kinds of file.
  auto feed = [&](int n) {
    for (int i = 0; i < n; ++i) {
      DeviceManager_addSampleToBvp(dm, i, 1000 + i, 64.0f);
      DeviceManager_addSampleToAcc(dm, 1, 2, 3, 64.0);
    }
  };
  feed(100);
  DeviceManager_closeFiles(dm);
  // Nothing has arrived since the first close, so this one must add nothing. If it wrote the first
  // 100 samples again, the files would end with at least 260 samples instead of 160.
  DeviceManager_closeFiles(dm);
  // Closing does not end the run: the recorders still take samples, and the next close appends
  // these 60 to the 100 already written.
  feed(60);
  DeviceManager_closeFiles(dm);
  // The sizes follow from the bytes per sample: a 4-byte float in BVP, 2 bytes in BVP_green and 1
  // in AccX, so 160 samples make 640, 320 and 160 bytes.
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "BVP"), 160u * 4);
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "BVP_green"), 160u * 2);
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "AccX"), 160u);
  DeviceManager_dealloc(dm);
}

TEST(RecordingSetUp, LiveAndFolderRunsWriteNoSignalOrInfoFiles) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  for (Mode which : {Mode::kLive, Mode::kFolder}) {
    SCOPED_TRACE(static_cast<int>(which));
    TempFolder base("quiet");
    // The folders are made beforehand so that a stray write would succeed and be seen, rather than
    // fail for want of a folder and let the test pass.
    fs::create_directories(base.path() / "run");
    fs::create_directories(base.path() / "data");
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, base.str().c_str());
    DeviceManager_setDeviceData(dm, &info);
    // Both forms lead to the same place, since the live mode puts the base folder in front of run.
    setUp(dm, which, which == Mode::kLive ? "run" : (base.path() / "run").string(), "data", &info, 1500000000.0);
    // 8000 samples are 125 s, just over the 120 s a live ring holds: BVP passes 7680, acceleration
    // reaches 4000 of 3840, and conductance, temperature and tags reach 500 of 480. The live run
    // is thus also checked for writing when a ring fills, not just at close. The folder rings stay
    // far from full.
    for (int i = 0; i < 8000; ++i) {
      DeviceManager_addSampleToBvp(dm, i % 50, i % 70, 64.0f);
      if (i % 2 == 0) DeviceManager_addSampleToAcc(dm, 1, 2, 3, 64.0);
      if (i % 16 == 0) {
        DeviceManager_addSampleToGsr(dm, 600, 1000, 64.0f);
        DeviceManager_addSampleToSt(dm, 30.0f, 64.0);
        DeviceManager_addSampleToTag(dm, i, 64.0);
      }
      // 1280 samples at 64 Hz are the 20 s between two battery readings.
      if (i % 1280 == 0) DeviceManager_addSampleToBattery(dm, 900, 64.0);
    }
    DeviceManager_closeFiles(dm);
    const std::set<std::string> files = filesIn(base.path());
    if (which == Mode::kLive) {
      // The streamed text is evaluated only when the check fails, so begin() is not dereferenced
      // on an empty set.
      EXPECT_TRUE(files.empty()) << *files.begin();
    } else {
      // Only the IBI files: the raw buffers always flush at close.
      for (const std::string &f : files) {
        // The two files of good intervals are allowed but not required, because good rows are
        // written in blocks of 30 and this sawtooth signal need not yield a block. The raw files
        // are required below.
        EXPECT_TRUE(f == "run/RR" || f == "run/IBI" || f == "data/1500000000.00000_IBI.dat" ||
                    f == "data/1500000000.00000_IBI_GOOD.dat")
            << f;
      }
      EXPECT_EQ(files.count("run/RR"), 1u);
      EXPECT_EQ(files.count("data/1500000000.00000_IBI.dat"), 1u);
    }
    DeviceManager_dealloc(dm);
  }
}

// Sample counts and the INFO lines that depend on them. A version6 of 0 stands for the plain case,
// which the test turns into versions 5 and 6 with conductance at 4 Hz.
struct InfoCase {
  int bvpSamples, gsrSamples;
  int version6;  // 318 with version5 2: EDA at 16 Hz
  const char *rateLine, *gsrLine, *durationLine;
};

TEST(InfoFile, NineLinesByteForByte) {
  // The duration is the longer of the conductance time and the whole BVP seconds, cut to an
  // integer. 100 samples at 4 Hz give 25; 6463 BVP samples are 100.98 s and give 100; 1601 samples
  // at 16 Hz are 100.06 s and win over one second of BVP. Without BVP samples its rate is written
  // as 0, while the conductance rate comes from the versions and stays even at a count of 0.
  const InfoCase cases[] = {
      {0, 100, 0, "BVP_sampleRate=0.000000\n", "GSR_sampleRate=4.000000\n", "duration=25\n"},
      {6400, 20, 318, "BVP_sampleRate=64.000000\n", "GSR_sampleRate=16.000000\n", "duration=100\n"},
      {6463, 20, 318, "BVP_sampleRate=64.000000\n", "GSR_sampleRate=16.000000\n", "duration=100\n"},
      {64, 1601, 318, "BVP_sampleRate=64.000000\n", "GSR_sampleRate=16.000000\n", "duration=100\n"},
      {0, 0, 0, "BVP_sampleRate=0.000000\n", "GSR_sampleRate=4.000000\n", "duration=0\n"},
  };
  for (const InfoCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bvpSamples << " BVP, " << c.gsrSamples << " EDA");
    TempFolder folder("info");
    const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, c.version6 ? 2 : 5, c.version6 ? c.version6 : 6);
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, "/base");
    DeviceManager_setDeviceData(dm, &info);
    DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, folder.str().c_str(), "data", &info, 1500000000.7);
    // The save reads these two counters, so setting them directly stands in for feeding thousands
    // of samples. It has to come after the set-up and before the save.
    dm->bvpSampleCount = c.bvpSamples;
    dm->gsrSampleCount = c.gsrSamples;
    DeviceManager_saveInfoFile(dm);
    const std::string deviceInfo =
        c.version6 ? "device_info=ABC-K4-1.2-3.4.2.318" : "device_info=ABC-K4-1.2-3.4.5.6";
    // The whole file is compared, so the order of the lines counts, and so does the missing
    // newline after the last one.
    const std::string expected = std::string("start=1500000000.000000\n") + c.rateLine +
                                 "ACC_sampleRate=32.000000\n" + c.gsrLine + "TEMP_sampleRate=4.000000\n" +
                                 "BATT_sampleRate=0.050000\n" + c.durationLine + "device_name=ABC-K4-02003\n" +
                                 deviceInfo;
    EXPECT_EQ(readText(folder.path() / "INFO"), expected);
    DeviceManager_dealloc(dm);
  }
}

// The INFO start is the run start's whole seconds, past 2038-01-19 as well
// (a 32-bit start stopped there while the CSVs kept the right dates).
TEST(InfoFile, StartKeepsDatesPast2038) {
  // The values straddle the integer limits: 2147483647 is the largest signed 32-bit number and the
  // next case is one past it. 4102444800, the start of 2100, still fits 32 unsigned bits; the
  // last, the final second of the year 9999, does not. The fractions show that seconds are cut:
  // 2147483647.9 stays at 2147483647.
  const struct {
    double start;
    const char *line;
  } cases[] = {{1500000000.7, "start=1500000000.000000\n"}, {2147483647.9, "start=2147483647.000000\n"},
               {2147483648.2, "start=2147483648.000000\n"}, {4102444800.5, "start=4102444800.000000\n"},
               {253402300799.0, "start=253402300799.000000\n"}};
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    TempFolder folder("info_start");
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, "/base");
    DeviceManager_setDeviceData(dm, &info);
    DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, folder.str().c_str(), "data", &info, c.start);
    DeviceManager_saveInfoFile(dm);
    const std::string text = readText(folder.path() / "INFO");
    // The newline is part of the comparison. With no newline in the text, npos + 1 wraps to 0, the
    // piece is empty and the check fails as it should.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line);
    DeviceManager_dealloc(dm);
  }
}

TEST(InfoFile, OnlyWhenEnabledAndReportsAFolderThatCannotBeOpened) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  TempFolder folder("info_off");
  DeviceManager *dm = nullptr;
  DeviceManager_init(&dm, folder.str().c_str());
  // Joined to the base folder, the dot names the temporary folder itself, so an INFO file written
  // by mistake would land where the next check looks.
  DeviceManager_initSignalHandlers(dm, ".", "data", &info);
  DeviceManager_saveInfoFile(dm);
  EXPECT_TRUE(filesIn(folder.path()).empty());

  // The same manager is set up again, which now switches the INFO file on, so the save gets as far
  // as opening the file and fails there.
  DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, "/nonexistent/run", "data", &info, 1.0);
  // Capturing starts after the set-up because the text is compared whole: the save must report
  // this one line and nothing else.
  tavric_test::captureMessages();
  DeviceManager_saveInfoFile(dm);
  EXPECT_EQ(tavric_test::capturedMessages(),
            "[DeviceManager_saveInfoFile] Unable to open file /nonexistent/run/INFO\n");
  DeviceManager_dealloc(dm);
}

// A native caller's device ID with a newline would add INFO lines of its own
// choosing, which readers then take (a BVP rate of 1 drops the samples).
TEST(InfoFile, AnIdWithAControlCharacterWritesNoInfoFile) {
  // A line feed, a carriage return and an escape character: the refusal covers control characters
  // beyond those that would break the file into extra lines.
  for (const char *id : {"ABC\nBVP_sampleRate=1", "ABC\r", "A\x1b[2JB"}) {
    SCOPED_TRACE(id);
    TempFolder folder("info_control");
    const DeviceInfo info = makeInfo(id, 4, 1, 2, 3, 4, 0, 0);
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, "/base");
    DeviceManager_setDeviceData(dm, &info);
    DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm, folder.str().c_str(), "data", &info, 1.5e9);
    tavric_test::captureMessages();
    DeviceManager_saveInfoFile(dm);
    EXPECT_NE(tavric_test::capturedMessages().find("the device ID holds a control character"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path() / "INFO"));
    DeviceManager_dealloc(dm);
  }
}

// A folder or path that does not fit 256 bytes must never be cut: the cut
// text names another folder (here one that exists), which must stay empty.
TEST(RecordingSetUp, FoldersAndPathsThatDoNotFitAreRefusedNeverCut) {
  TempFolder root("long");
  const std::string rootText = root.str();
  // This bound keeps the unsigned subtraction on the next line from wrapping and leaves a tail of
  // more than 150 characters.
  ASSERT_LT(rootText.size(), 150u);
  const std::string longTail(300 - rootText.size(), 'x');
  const std::string longFolder = rootText + "/" + longTail;  // 301 characters
  // A buffer of 256 bytes keeps 255 characters and the terminator, so this is the folder a cut
  // copy would name. The tail is all x, so the root joined with a 230-character tail is cut to the
  // same text once it passes 255: a root of 40 gives 40 + 1 + 230 = 271.
  const fs::path cutTo = longFolder.substr(0, 255);
  // The folder has to exist, or a write to the cut path would fail unnoticed and the test would
  // prove nothing.
  fs::create_directories(cutTo);
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);

  // The two flags are separate because the paths are built from different parts: signal files need
  // the run folder, while the .dat files need base folder and data name. A base folder that is too
  // long stops both in live mode; a long data name leaves the signals recording.
  struct Case {
    const char *what;
    std::string base, runFolder, dataName;
    Mode setUp;
    bool signalsRefused, ibiDatRefused;
  } cases[] = {
      {"base folder too long", longFolder, "run", "data", Mode::kLive, true, true},
      {"base plus run folder too long", rootText, longTail.substr(0, 230), "data",
       Mode::kLive, true, false},
      {"offline run folder too long", rootText, longFolder, "data", Mode::kMemoryDump, true, false},
      {"base plus data name too long", rootText, rootText, longTail.substr(0, 230), Mode::kMemoryDump, false, true},
      {"data name itself too long", rootText, rootText, longTail + longTail, Mode::kFolder, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tavric_test::captureMessages();
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, c.base.c_str());
    DeviceManager_setDeviceData(dm, &info);
    setUp(dm, c.setUp, c.runFolder, c.dataName.c_str(), &info, 1500000000.0);
    for (int i = 0; i < 4000; ++i) {
      DeviceManager_addSampleToBvp(dm, i % 50, i % 70, 64.0f);
      if (i % 16 == 0) DeviceManager_addSampleToGsr(dm, 600, 1000, 64.0f);
    }
    DeviceManager_closeFiles(dm);
    const std::string out = tavric_test::capturedMessages();
    // A refusal must be reported as well as applied, whichever of the paths was too long.
    EXPECT_NE(out.find("does not fit"), std::string::npos) << out;
    if (c.signalsRefused) {
      EXPECT_STREQ(dm->bvpHandler->folder, "");
      // This matters most for the memory-dump case, where recording would otherwise be 1; a live
      // run has it at 0 in any case.
      EXPECT_EQ(dm->bvpHandler->recording, 0);
      EXPECT_STREQ(dm->metManager->folder, "");
    } else {
      // The cases that get here are offline ones, so the folder is the argument unchanged, with no
      // base folder in front.
      EXPECT_STREQ(dm->bvpHandler->folder, c.runFolder.c_str());
    }
    if (c.ibiDatRefused) {
      EXPECT_STREQ(dm->beatIbiManager->rawBuffer->primaryPath, "");
      EXPECT_STREQ(dm->beatIbiManager->goodBuffer->primaryPath, "");
    }
    EXPECT_TRUE(filesIn(cutTo).empty()) << *filesIn(cutTo).begin();
    // Nothing lands beside the prepared folder but the run's own files when
    // the run folder is the root itself.
    const std::set<std::string> runFiles = {"AccX", "AccY", "AccZ", "BVP", "BVP_green", "BVP_red", "GSR",
                                            "GSR_fast", "GSR_slow", "battery", "temperature", "tag", "HR",
                                            "HR_qi", "MET.csv", "INFO", "IBI", "RR"};
    for (const auto &entry : fs::directory_iterator(root.path())) {
      // The prepared folder is itself an entry of the root and is checked above, so folders are
      // skipped here.
      if (entry.is_directory()) continue;
      EXPECT_TRUE(c.runFolder == rootText && runFiles.count(entry.path().filename().string()) == 1) << entry.path();
    }
    DeviceManager_dealloc(dm);
  }
}

// The sample clocks read a time of 0 or below as "not started" and date from
// the wall clock, so an offline start there would mix two time bases in the
// files: the set-up refuses it on the system log and records nothing. The
// same set-up with a real start (last case) shows the samples would be written.
TEST(RecordingSetUp, AnOfflineStartAtOrBefore1970IsRefusedAndRecordsNothing) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double start;
    Mode setUp;
    bool refused;
  } cases[] = {
      {0.0, Mode::kMemoryDump, true},        {-26.0, Mode::kMemoryDump, true}, {-1.5e9, Mode::kFolder, true},
      {0.0, Mode::kFolder, true},            {kNaN, Mode::kMemoryDump, true},  {kInf, Mode::kMemoryDump, true},
      {1500000000.5, Mode::kMemoryDump, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << (c.setUp == Mode::kFolder ? " folder" : " dump"));
    TempFolder root("start_refused");
    const std::string run = root.str() + "/run";
    fs::create_directories(run);
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, root.str().c_str());
    DeviceManager_setDeviceData(dm, &info);
    // The refusal goes to the system log, which is read here from stderr rather than through
    // captureMessages. The capture spans the set-up alone and must be ended in each pass, since
    // googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    setUp(dm, c.setUp, run, "data", &info, c.start);
    const std::string log = testing::internal::GetCapturedStderr();
    // One minute of data with a sine of 1.2 Hz, or 72 beats a minute, so the beat path has a pulse
    // to work on as well and a refused run has every chance to write something.
    for (int i = 0; i < 64 * 60; ++i) {
      const double t = i / 64.0;
      const int pulse = static_cast<int>(400.0 * std::sin(2.0 * std::numbers::pi * 1.2 * t));
      DeviceManager_addSampleToBvp(dm, 2000 + pulse, 3000 + pulse, 64.0f);
      if (i % 2 == 0) DeviceManager_addSampleToAcc(dm, 1, 2, 3, 64.0);
      if (i % 16 == 0) {
        DeviceManager_addSampleToGsr(dm, 600, 1000, 64.0f);
        DeviceManager_addSampleToSt(dm, 30.0f, 64.0);
      }
    }
    DeviceManager_closeFiles(dm);
    if (c.refused) {
      EXPECT_NE(log.find("records nothing"), std::string::npos) << log;
      // The whole tree is searched, so the interval files, which have a switch of their own, must
      // be absent too.
      EXPECT_TRUE(filesIn(root.path()).empty()) << *filesIn(root.path()).begin();
      EXPECT_EQ(dm->infoFileEnabled, 0);
    } else {
      EXPECT_EQ(log.find("records nothing"), std::string::npos) << log;
      // Nothing here calls saveInfoFile, so this also shows that closeFiles writes INFO when it is
      // enabled.
      EXPECT_EQ(filesIn(root.path()).count("run/INFO"), 1u);
      EXPECT_EQ(filesIn(root.path()).count("run/BVP"), 1u);
    }
    DeviceManager_dealloc(dm);
  }
}

TEST(RecordingSetUp, ASecondSetUpReplacesTheRecorders) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0);
  DeviceManager *dm = nullptr;
  DeviceManager_init(&dm, "/base");
  DeviceManager_initSignalHandlers(dm, "run", "data", &info);
  // One sample is enough to tell the set-ups apart: if the first recorders or the MET manager's
  // acceleration lived on, the index or count below would be 1.
  DeviceManager_addSampleToAcc(dm, 1, 2, 3, 64.0);
  DeviceManager_initSignalHandlersForOfflineFolder(dm, "/offline", "data", &info, 100.0);
  // The capacity shows that the folder mode's ring of 38400 has taken the place of the live one of
  // 3840, and the zeros that nothing recorded before the change is dated from the new start.
  EXPECT_EQ(dm->accXHandler->capacity, 38400);
  EXPECT_EQ(dm->accXHandler->buffer->writeIndex, 0);
  EXPECT_EQ(dm->metManager->acc.count, 0);
  DeviceManager_dealloc(dm);
}

}  // namespace
