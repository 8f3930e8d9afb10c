/*
 * Follows samples from a handler through its ring to the file named after the signal, and compares
 * that file byte for byte. A handler writes half a ring at a time: filling either half appends its
 * records, and closing appends whatever the current half still holds. Most tests therefore pick a
 * small capacity to decide exactly when a write happens. Name and recording flag are set after
 * creation and before the first sample, because creation leaves them unset. The remaining tests
 * cover record formats, repeated closes, allocation, and folders, paths or disks that refuse the
 * data, with messages captured and compared.
 */
#include "tavric/recording/signal_handler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "support/alloc_counter.h"
#include "support/file_size_limit.h"
#include "tavric/platform/log.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test, or each table case, its own folder. Files are appended to, so leftovers from an
// earlier case with the same signal name would spoil the comparison.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavric_signal_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts matches that do not overlap by continuing after the end of each one. The needle must not
// be empty, or the search would never advance.
size_t countOf(const std::string &text, const std::string &needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

DeviceInfo infoForGeneration(int generation) {
  DeviceInfo info{};
  info.generation = generation;
  return info;
}

// Creates a handler ready to record and releases it at the end of the scope. The name is stored as
// a bare pointer, so it must outlive the handler; the tests pass string literals or null.
struct Handler {
  SignalHandler *handler = nullptr;
  Handler(int capacity, const std::string &folder, const char *name, int generation = 4, int isDouble = 0,
          bool recording = true) {
    const DeviceInfo info = infoForGeneration(generation);
    SignalHandler_init(&handler, capacity, &info, folder.c_str(), isDouble);
    if (handler != nullptr) {
      handler->name = name;
      handler->recording = recording ? 1 : 0;
    }
  }
  ~Handler() { SignalHandler_dealloc(handler); }
};

TEST(SignalHandler, InitCopiesIdentityAndStartsWithRecordingOff) {
  DeviceInfo info{};
  std::strcpy(info.deviceId, "A01B2C");
  info.generation = 3;
  info.version6 = 318;
  SignalHandler *handler = nullptr;
  SignalHandler_init(&handler, 480, &info, "/run/folder", 1);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->isDouble, 1);
  EXPECT_EQ(handler->capacity, 480);
  EXPECT_EQ(handler->recording, 0);
  EXPECT_EQ(handler->name, nullptr);
  EXPECT_STREQ(handler->folder, "/run/folder");
  EXPECT_EQ(std::memcmp(&handler->deviceInfo, &info, sizeof info), 0);
  ASSERT_NE(handler->buffer, nullptr);
  EXPECT_EQ(handler->buffer->capacity, 480);
  // Mode 0 is the wrapping ring. The half-by-half writing depends on it, since a sliding window
  // would move samples to other slots.
  EXPECT_EQ(handler->buffer->mode, 0);
  EXPECT_NE(handler->buffer->doubleSamples, nullptr);
  EXPECT_STREQ(handler->buffer->name, "/run/folder");
  // Creating again in the same slot releases the first handler (ASan shows a leak otherwise).
  SignalHandler_init(&handler, 10, nullptr, "/other", 0);
  ASSERT_NE(handler, nullptr);
  // A null device info leaves the identity zeroed, and generation 0 then selects a GSR format like
  // any other value.
  EXPECT_EQ(handler->deviceInfo.generation, 0);
  EXPECT_NE(handler->buffer->floatSamples, nullptr);
  SignalHandler_dealloc(handler);
  SignalHandler_dealloc(nullptr);
}

struct FormatCase {
  const char *name;
  int generation;
  double sample;
  Bytes expected;
};

// One sample into a two-slot ring fills its first half, so its record is
// written at once.
TEST(SignalHandler, EveryNameWritesItsRecordFormat) {
  // Most integer formats keep the low bits of a whole number, high byte first. AccX and RSSI round
  // down, so -70.2 becomes -71, or 0xB9, and 300.7 becomes 300 = 0x12C, of which 0x2C remains.
  // Temperature and HR are scaled by 100 first: 72.5 gives 7250 = 0x1C52. Generation 3 GSR is
  // scaled by 100 too, rounded, and negative values become 0; the other generations shown round
  // the plain value. BVP is a raw float, low byte first.
  const FormatCase cases[] = {
      {"AccX", 4, -3, {0xFD}},
      {"AccX", 4, -0.5, {0xFF}},
      {"AccX", 4, 300.7, {0x2C}},
      {"AccY", 4, 127.9, {0x7F}},
      {"AccZ", 4, -128, {0x80}},
      {"RSSI", 4, -70.2, {0xB9}},
      {"HR_qi", 4, 3.9, {0x03}},
      {"BVP_red", 4, 4660.9, {0x12, 0x34}},
      {"BVP_green", 4, -1, {0xFF, 0xFF}},
      {"battery", 4, 70000, {0x11, 0x70}},
      {"GSR_fast", 4, 65535, {0xFF, 0xFF}},
      {"GSR_slow", 4, 1e30, {0x00, 0x00}},  // a multiple of 2^16
      {"BVP", 4, 1.0, {0x00, 0x00, 0x80, 0x3F}},
      {"BVP", 4, -2.5, {0x00, 0x00, 0x20, 0xC0}},
      {"temperature", 4, 33.456, {0x0D, 0x11}},
      {"temperature", 4, 0.29, {0x00, 0x1D}},  // float product 29.0; in double it would be 28.99999...
      {"temperature", 4, -0.5, {0xFF, 0xCE}},
      {"HR", 4, 72.5, {0x1C, 0x52}},
      {"GSR", 3, 1.234, {0x00, 0x7B}},
      {"GSR", 3, -0.2, {0x00, 0x00}},
      {"GSR", 3, 0.125, {0x00, 0x0D}},  // 12.5 goes away from zero
      {"GSR", 3, 700, {0x11, 0x70}},    // 70000 keeps its low 16 bits
      {"GSR", 4, 1.6, {0x00, 0x02}},
      {"GSR", 4, 2.5, {0x00, 0x03}},
      {"GSR", 4, -2.5, {0xFF, 0xFD}},
      {"GSR", 0, 1.234, {0x00, 0x01}},
      {"GSR", 2, 1.5, {0x00, 0x02}},
      {"AccX", 4, std::nan(""), {0x00}},
      {"temperature", 4, HUGE_VAL, {0x00, 0x00}},
      {"EDA", 4, 5, {}},   // no format: an empty file
      {"accx", 4, 5, {}},  // names match exactly
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " generation " << c.generation << " sample " << c.sample);
    TempDir dir;
    Handler h(2, dir.path(), c.name, c.generation);
    SignalHandler_addSample(h.handler, static_cast<float>(c.sample));
    // Checked apart from the content because a missing file also reads as empty, and the names
    // without a format must still create one.
    ASSERT_TRUE(fs::exists(dir.file(c.name)));
    EXPECT_EQ(readFile(dir.file(c.name)), c.expected);
  }
}

TEST(SignalHandler, TagIsATextLineOfTheDoubleSample) {
  TempDir dir;
  Handler h(4, dir.path(), "tag", 4, 1);
  SignalHandler_addSampleDouble(h.handler, 1453112345.678);
  SignalHandler_addSampleDouble(h.handler, 1453112399.004);
  // The nearest double to -1.005 is slightly closer to zero, so two decimals give -1.00 and not
  // -1.01. This third sample is also the only one left for the close; the first two filled a half.
  SignalHandler_addSampleDouble(h.handler, -1.005);
  SignalHandler_closeFile(h.handler);
  const Bytes got = readFile(dir.file("tag"));
  EXPECT_EQ(std::string(got.begin(), got.end()), "1453112345.68\n1453112399.00\n-1.00\n");
}

TEST(SignalHandler, CapacityTenFlushesEachHalfWhenFullAndTheRestOnClose) {
  TempDir dir;
  Handler h(10, dir.path(), "BVP_red");
  const std::string file = dir.file("BVP_red");
  auto add = [&](int from, int to) {
    for (int v = from; v <= to; ++v) SignalHandler_addSample(h.handler, static_cast<float>(v));
  };
  auto records = [&](int upTo) {
    Bytes expected;
    // One two-byte record per value, high byte first. The values stay below 256, so the high byte
    // is 0.
    for (int v = 1; v <= upTo; ++v) expected.insert(expected.end(), {0x00, static_cast<uint8_t>(v)});
    return expected;
  };
  add(1, 4);
  EXPECT_FALSE(fs::exists(file));
  add(5, 5);
  EXPECT_EQ(readFile(file), records(5));
  add(6, 9);
  EXPECT_EQ(readFile(file), records(5));
  add(10, 10);
  EXPECT_EQ(readFile(file), records(10));
  // These three overwrite slots 0 to 2, whose old samples are already on disk, and wait there
  // until the close.
  add(11, 13);
  EXPECT_EQ(readFile(file), records(10));
  SignalHandler_closeFile(h.handler);
  EXPECT_EQ(readFile(file), records(13));
}

TEST(SignalHandler, CloseOnAnEmptyHalfStillCreatesTheFile) {
  TempDir dir;
  Handler h(10, dir.path(), "AccX");
  SignalHandler_closeFile(h.handler);
  ASSERT_TRUE(fs::exists(dir.file("AccX")));
  EXPECT_EQ(fs::file_size(dir.file("AccX")), 0u);
  // Writes happen after samples 5, 10 and 15, which leaves the write index exactly on the boundary
  // between the halves. The close must recognise that as nothing pending and not as a full half.
  for (int i = 0; i < 15; ++i) SignalHandler_addSample(h.handler, static_cast<float>(i));
  SignalHandler_closeFile(h.handler);  // writeIndex 5 = half: nothing left to add
  EXPECT_EQ(fs::file_size(dir.file("AccX")), 15u);
}

// Odd capacities and a one-slot ring, where capacity / 2 is 0, must still
// write each sample once and in order.
TEST(SignalHandler, ManyFlushesReadBackAsEverySampleInOrder) {
  // With capacity 11 the halves are 5 and 6 slots long; with capacity 1 there is no first half at
  // all.
  for (int capacity : {64, 10, 2, 11, 3, 1}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    TempDir dir;
    Handler h(capacity, dir.path(), "BVP");
    std::vector<float> samples;
    for (int i = 0; i < 1000; ++i) samples.push_back(static_cast<float>(i) * 0.37f - 100.0f);
    for (float v : samples) SignalHandler_addSample(h.handler, v);
    SignalHandler_closeFile(h.handler);
    const Bytes got = readFile(dir.file("BVP"));
    ASSERT_EQ(got.size(), samples.size() * 4);
    for (size_t i = 0; i < samples.size(); ++i) {
      // Builds the value from the low byte up, so the check does not depend on the byte order of
      // the machine running it.
      const uint32_t bits = static_cast<uint32_t>(got[4 * i]) | static_cast<uint32_t>(got[4 * i + 1]) << 8 |
                            static_cast<uint32_t>(got[4 * i + 2]) << 16 | static_cast<uint32_t>(got[4 * i + 3]) << 24;
      float v;
      std::memcpy(&v, &bits, sizeof v);
      ASSERT_EQ(v, samples[i]) << "sample " << i;
    }
  }
}

// Closing in the middle of a run, or twice, appends what the half being
// filled holds; the half's own flush and later closes must then add only the
// rest, or every later sample of the time-less files is misdated.
TEST(SignalHandler, ClosingMidRunOrTwiceWritesEverySampleOnceInOrder) {
  for (int capacity : {10, 11, 2, 1, 64}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    TempDir dir;
    Handler h(capacity, dir.path(), "BVP_red");
    Bytes expected;
    for (int v = 0; v < 300; ++v) {
      SignalHandler_addSample(h.handler, static_cast<float>(v));
      expected.insert(expected.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      // The two closing patterns meet at v = 31, 122 and 213, where the file is closed twice with
      // no sample in between. Elsewhere they cut halves at changing positions, so the handler must
      // remember how much of the half is already written.
      if (v % 7 == 3) SignalHandler_closeFile(h.handler);
      if (v % 13 == 5) SignalHandler_closeFile(h.handler);
    }
    SignalHandler_closeFile(h.handler);
    SignalHandler_closeFile(h.handler);
    EXPECT_EQ(readFile(dir.file("BVP_red")), expected);
  }
}

TEST(SignalHandler, RecordingOffNeverCreatesAFileNorAllocates) {
  TempDir dir;
  Handler h(10, dir.path(), "AccX", 4, 0, false);
  {
    // Opened after the handler exists, because creating the handler and its ring allocates.
    tavric_test::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) SignalHandler_addSample(h.handler, static_cast<float>(i));
    SignalHandler_closeFile(h.handler);
    EXPECT_EQ(scope.count(), 0);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The samples are still kept in memory.
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(h.handler->buffer, 9), 999.0f);
}

TEST(SignalHandler, SamplesBetweenFlushesAllocateNothing) {
  TempDir dir;
  Handler h(1000, dir.path(), "AccX");
  tavric_test::AllocationScope scope;
  // One sample short of the half at 500, where the first write would open a file.
  for (int i = 0; i < 499; ++i) SignalHandler_addSample(h.handler, 1.0f);
  EXPECT_EQ(scope.count(), 0);
}

TEST(SignalHandler, SamplesOfTheWrongKindOrWithoutARingAreSkipped) {
  TempDir dir;
  {
    Handler h(4, dir.path(), "AccX");
    // Must not advance the write index either. If it did, sample 1 would complete the first half
    // and the file would hold more than the two bytes checked below.
    SignalHandler_addSampleDouble(h.handler, 9.0);  // float handler: no double array
    SignalHandler_addSample(h.handler, 1.0f);
    SignalHandler_addSample(h.handler, 2.0f);
    EXPECT_EQ(readFile(dir.file("AccX")), (Bytes{0x01, 0x02}));
  }
  {
    Handler h(4, dir.path(), "tag", 4, 1);
    SignalHandler_addSample(h.handler, 9.0f);
    SignalHandler_closeFile(h.handler);
    EXPECT_EQ(fs::file_size(dir.file("tag")), 0u);
  }
  for (int capacity : {0, -6}) {
    SCOPED_TRACE(capacity);
    Handler h(capacity, dir.path(), "HR");
    EXPECT_EQ(h.handler->buffer->capacity, 0);
    // Without slots there is no half to complete, so only the explicit flush and the close reach
    // the file, and both leave it empty.
    for (int i = 0; i < 20; ++i) SignalHandler_addSample(h.handler, 60.0f);
    SignalHandler_flushFileFrom(h.handler, 0, 5);
    SignalHandler_closeFile(h.handler);
    EXPECT_EQ(fs::file_size(dir.file("HR")), 0u);
  }
  SignalHandler_addSample(nullptr, 1.0f);
  SignalHandler_flushFileFrom(nullptr, 0, 1);
  SignalHandler_closeFile(nullptr);
}

TEST(SignalHandler, FlushRangeWrapsModuloCapacity) {
  TempDir dir;
  Handler h(10, dir.path(), "AccX", 4, 0, false);
  for (int v = 1; v <= 10; ++v) SignalHandler_addSample(h.handler, static_cast<float>(v));
  // Switched on only now, so that filling the ring wrote nothing and the file holds just the
  // ranges asked for.
  h.handler->recording = 1;
  // Both ends are included. 8 to 11 covers slots 8, 9, 0 and 1, giving 9, 10, 1, 2; -2 to -1
  // covers slots 8 and 9 again.
  SignalHandler_flushFileFrom(h.handler, 8, 11);
  SignalHandler_flushFileFrom(h.handler, -2, -1);
  SignalHandler_flushFileFrom(h.handler, 3, 2);  // empty range
  EXPECT_EQ(readFile(dir.file("AccX")), (Bytes{9, 10, 1, 2, 9, 10}));
}

TEST(SignalHandler, UnwritableFolderReportsEveryFlushAndWritesNothing) {
  TempDir dir;
  // Under a regular file no directory can exist, for root too.
  const std::string plain = dir.file("plain");
  std::ofstream(plain) << "x";
  struct Case {
    std::string folder;
    int error;
  };
  // The second folder lies in /proc, where new directories cannot be made, so this failure does
  // not depend on user rights either.
  const Case cases[] = {{plain + "/run", ENOTDIR}, {"/proc/tavric_no_such_dir", ENOENT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    Handler h(4, c.folder, "GSR");
    tavric_test::captureMessages();
    for (int i = 0; i < 10; ++i) SignalHandler_addSample(h.handler, 1.0f);  // flushes at 2, 4, 6, 8, 10
    SignalHandler_closeFile(h.handler);
    const std::string out = tavric_test::capturedMessages();
    const std::string message = "[SignalHandler_flushFileFrom] unable to open file " + c.folder +
                                "/GSR - Error: " + std::strerror(c.error) + " \n";
    // Five half flushes and the close each report once. The size check below then rules out any
    // other output.
    EXPECT_EQ(countOf(out, message), 6u) << out;
    EXPECT_EQ(out.size(), 6 * message.size());
  }
  EXPECT_EQ(readFile(plain), (Bytes{'x'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SignalHandler, PathsThatDoNotFitAreRefusedNotCut) {
  TempDir dir;
  // A real folder, so that a cut path could have been created in it.
  std::string deep = dir.path();
  while (deep.size() < 240) deep += "/dddddddddd";
  // Pins the folder at 240 characters whatever the length of the temporary path, so the lengths
  // below are exact.
  deep.resize(240);
  fs::create_directories(deep);
  // Ten more characters make 250, and /AccX adds 5 to reach 255.
  const std::string fits = deep + std::string(255 - deep.size() - 1 - 4, 'f');  // path of exactly 255 bytes
  fs::create_directories(fits);

  {  // 255 bytes plus the terminator is the largest path that fits
    Handler h(2, fits, "AccX");
    SignalHandler_addSample(h.handler, 5.0f);
    EXPECT_EQ(readFile(fits + "/AccX"), Bytes{5});
  }
  {
    Handler h(2, fits, "AccXY");  // one byte too many
    tavric_test::captureMessages();
    SignalHandler_addSample(h.handler, 5.0f);
    const std::string out = tavric_test::capturedMessages();
    EXPECT_NE(out.find("[SignalHandler_flushFileFrom] path " + fits + "/AccXY does not fit in 256 bytes"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::distance(fs::directory_iterator(fits), fs::directory_iterator()), 1);  // only AccX
  }
  {
    Handler h(2, fits, "temperature");
    tavric_test::captureMessages();
    SignalHandler_addSample(h.handler, 5.0f);
    const std::string out = tavric_test::capturedMessages();
    EXPECT_NE(out.find("does not fit in 256 bytes, nothing written"), std::string::npos) << out;
  }
  {  // a folder that does not fit its field: refused at creation and at every flush
    // 240 + 16 = 256 characters, which leaves no room for the terminator in the folder field.
    const std::string tooLong = deep + std::string(16, 'g');
    fs::create_directories(tooLong);
    tavric_test::captureMessages();
    Handler h(2, tooLong, "AccX");
    // The field is left empty instead of holding a shortened folder, and the flush takes an empty
    // folder as the sign to write nothing.
    EXPECT_STREQ(h.handler->folder, "");
    SignalHandler_addSample(h.handler, 5.0f);
    SignalHandler_addSample(h.handler, 6.0f);
    const std::string out = tavric_test::capturedMessages();
    EXPECT_NE(out.find("[SignalHandler_init] folder does not fit in 256 bytes, the signal will not be written: " +
                       tooLong),
              std::string::npos)
        << out;
    // With capacity 2 each sample completes a half, so two samples give two messages.
    EXPECT_EQ(countOf(out, "[SignalHandler_flushFileFrom] no usable folder for file AccX, nothing written \n"), 2u);
    EXPECT_TRUE(fs::is_empty(tooLong));
    EXPECT_EQ(CircularBufferFloat_valueAtIndex(h.handler->buffer, 1), 6.0f);  // still kept in memory
  }
}

TEST(SignalHandler, RecordingWithoutANameIsReported) {
  TempDir dir;
  Handler h(2, dir.path(), nullptr);
  tavric_test::captureMessages();
  SignalHandler_addSample(h.handler, 1.0f);
  const std::string out = tavric_test::capturedMessages();
  // The exact comparison also shows that nothing besides this one line is printed.
  EXPECT_EQ(out, "[SignalHandler_flushFileFrom] signal has no name, nothing written \n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SignalHandler, FullDiskIsReportedAndTheNextFlushWritesNormally) {
  TempDir dir;
  // /dev/full can be opened but fails writes with ENOSPC, so the error appears only once the data
  // is written out. The handler reaches it through the link as if it were its own file.
  fs::create_symlink("/dev/full", dir.file("AccX"));
  Handler h(4, dir.path(), "AccX");
  tavric_test::captureMessages();
  SignalHandler_addSample(h.handler, 1.0f);
  SignalHandler_addSample(h.handler, 2.0f);
  const std::string out = tavric_test::capturedMessages();
  EXPECT_EQ(out, "[SignalHandler_flushFileFrom] write to " + dir.file("AccX") + " failed, 0 of 2 samples kept - Error: " +
                     std::strerror(ENOSPC) + " \n");
  fs::remove(dir.file("AccX"));
  SignalHandler_addSample(h.handler, 3.0f);
  SignalHandler_addSample(h.handler, 4.0f);
  // Samples 1 and 2 are lost and not retried; the next half starts a new file on its own.
  EXPECT_EQ(readFile(dir.file("AccX")), (Bytes{3, 4}));
}

using tavric_test::FileSizeLimit;

// The library's messages while it lives, one line each, as the default
// handler would print them.
class CollectedMessages {
 public:
  // A lambda without captures converts to a plain function pointer, so the string travels through
  // the user pointer instead. The handler keeps that address, so this object must stay in place
  // while it is installed.
  CollectedMessages() {
    tavric_setLogHandler(
        [](void *self, int, const char *, const char *message) {
          static_cast<std::string *>(self)->append(message).append("\n");
        },
        &text_);
  }
  // Runs before text_ is destroyed, so no later message can be appended to a dead string.
  ~CollectedMessages() { tavric_setLogHandler(nullptr, nullptr); }
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

TEST(SignalHandler, WriteStoppedPartWayKeepsWholeRecordsOnly) {
  TempDir dir;
  Handler h(8, dir.path(), "BVP_red");
  std::string out;
  {
    // The limit would apply to gtest's capture file too: the message is taken from the log sink.
    CollectedMessages capture;
    FileSizeLimit limit(5);
    ASSERT_TRUE(limit.active());
    // Two records take 4 bytes and the limit lets one byte of the third through. That odd byte
    // must be removed again, or each later two-byte record would be read one byte out of step.
    for (int v = 1; v <= 4; ++v) SignalHandler_addSample(h.handler, static_cast<float>(v));  // 8 bytes, 5 fit
    // Copied out here because the collector and the size limit both end with this block.
    out = capture.text();
  }
  EXPECT_EQ(out, "[SignalHandler_flushFileFrom] write to " + dir.file("BVP_red") +
                     " failed, 2 of 4 samples kept - Error: " + std::strerror(EFBIG) + " \n");
  EXPECT_EQ(readFile(dir.file("BVP_red")), (Bytes{0, 1, 0, 2}));
  for (int v = 5; v <= 8; ++v) SignalHandler_addSample(h.handler, static_cast<float>(v));
  // The limit is gone, so the second half follows directly after record 2. Values 3 and 4 stay
  // lost.
  EXPECT_EQ(readFile(dir.file("BVP_red")), (Bytes{0, 1, 0, 2, 0, 5, 0, 6, 0, 7, 0, 8}));
}

}  // namespace
