// Every file the library writes, against a device that is full (/dev/full,
// or a small tmpfs that fills up part-way through a write) and against a
// folder that cannot hold files. What the user must be able to rely on: the
// run goes on, a message says what was lost, what reached the file is whole
// records they can read, space that comes back is used again, and nothing is
// reported as written that is not in the file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "tavric/activity/met_manager.h"
#if TAVRIC_HAVE_BRIDGE
#include "tavric/bridge/archive_chunking_internal.h"
#endif
#include "tavric/cardiac/ibi_circular_buffer.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"
#include "tavric/platform/log.h"
#include "tavric/recording/packet_saver.h"
#include "tavric/recording/signal_handler.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPage = 4096;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The library's messages during f: it reports file trouble through its log.
std::string messagesOf(const std::function<void()> &f) {
  tavric_test::captureMessages();
  f();
  return tavric_test::capturedMessages();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavric_reliability_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A 64 KiB tmpfs whose free space is set to a number of pages by a filler
// file; releasing the filler gives the space back, as a user deleting files
// on a full phone would.
class SmallDisk {
 public:
  SmallDisk() {
    if (dir_.path().empty()) return;
    mounted_ = mount("tavric_test", dir_.path().c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string path() const { return dir_.path(); }
  std::string file(const std::string &name) const { return dir_.file(name); }

  // Fills the disk, then gives back `pages` pages.
  void leaveFree(size_t pages) {
    FILE *filler = std::fopen(file(".filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::vector<char> page(kPage, 'f');
    while (std::fwrite(page.data(), 1, page.size(), filler) == page.size()) {
    }
    std::fclose(filler);
    const auto size = fs::file_size(file(".filler"));
    ASSERT_GE(size, pages * kPage);
    fs::resize_file(file(".filler"), size - pages * kPage);
  }
  void release() { fs::remove(file(".filler")); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

#define REQUIRE_SMALL_DISK(disk)                                                         \
  do {                                                                                   \
    if (!(disk).mounted()) GTEST_SKIP() << "mounting a tmpfs needs root; /dev/full cases still run"; \
  } while (0)

SignalHandler *recordingHandler(const std::string &folder, const char *name, int capacity, bool isDouble) {
  SignalHandler *h = nullptr;
  DeviceInfo info{};
  info.generation = 4;
  SignalHandler_init(&h, capacity, &info, folder.c_str(), isDouble ? 1 : 0);
  h->name = name;
  h->recording = 1;
  return h;
}

// ---------------------------------------------------------------- signal files

struct SignalCase {
  const char *name;
  bool isDouble;
  double (*value)(int);
  std::string (*record)(double);  // the bytes one sample becomes
};

std::string bvpRecord(double v) {
  const float f = static_cast<float>(v);
  std::string r(4, '\0');
  std::memcpy(r.data(), &f, 4);  // little-endian on every target we build for
  return r;
}
std::string tagRecord(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f\n", v);
  return text;
}

const SignalCase kSignalCases[] = {
    // 4-byte records divide a page: the cut falls on a record boundary.
    {"BVP", false, [](int i) { return 1000.0 + i; }, bvpRecord},
    // 14-byte text records do not: the file must be cut back to the last whole one.
    {"tag", true, [](int i) { return 1500000000.0 + 0.25 * i; }, tagRecord},
};

void feed(SignalHandler *h, const SignalCase &c, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    if (c.isDouble) SignalHandler_addSampleDouble(h, c.value(i));
    else SignalHandler_addSample(h, static_cast<float>(c.value(i)));
  }
}

TEST(SignalFileOnFillingDisk, KeepsWholeRecordsReportsTheCountAndResumesWhenSpaceReturns) {
  for (const SignalCase &c : kSignalCases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk;
    REQUIRE_SMALL_DISK(disk);
    disk.leaveFree(1);
    constexpr int kHalf = 2000;  // one flush: 8000 or 28000 bytes, more than the free page
    SignalHandler *h = recordingHandler(disk.path(), c.name, 2 * kHalf, c.isDouble);
    const std::string first = messagesOf([&] { feed(h, c, 0, kHalf); });

    long long kept = -1, total = -1;
    const auto at = first.find("write to ");
    ASSERT_NE(at, std::string::npos) << first;
    ASSERT_EQ(std::sscanf(first.c_str() + first.find("failed, ", at), "failed, %lld of %lld", &kept, &total), 2)
        << first;
    EXPECT_EQ(total, kHalf);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, kHalf);

    std::string expected;
    for (int i = 0; i < kept; ++i) expected += c.record(c.value(i));
    EXPECT_EQ(readFile(disk.file(c.name)), expected) << "the file holds exactly the samples reported kept";

    disk.release();
    const std::string second = messagesOf([&] { feed(h, c, kHalf, kHalf); });
    EXPECT_EQ(second, "");
    for (int i = kHalf; i < 2 * kHalf; ++i) expected += c.record(c.value(i));
    EXPECT_EQ(readFile(disk.file(c.name)), expected) << "later flushes append on a record boundary";
    SignalHandler_dealloc(h);
  }
}

// ---------------------------------------------------------------- raw packet log

std::vector<uint8_t> packet(uint32_t k) {
  std::vector<uint8_t> p(TAVRIC_PACKET_RECORD_SIZE);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(k * 7 + i);
  std::memcpy(p.data(), &k, sizeof k);
  return p;
}

// Records of the log in order; false at the first record that is not one of
// the packets sent, in the order sent.
::testing::AssertionResult logIsWholePacketsInOrder(const std::string &log) {
  if (log.size() % TAVRIC_PACKET_RECORD_SIZE != 0)
    return ::testing::AssertionFailure() << "log of " << log.size() << " bytes is not whole 21-byte records";
  uint32_t previous = 0;
  for (size_t at = 0; at < log.size(); at += TAVRIC_PACKET_RECORD_SIZE) {
    uint32_t k;
    std::memcpy(&k, log.data() + at, sizeof k);
    const auto want = packet(k);
    if (std::memcmp(want.data(), log.data() + at, want.size()) != 0 || (at > 0 && k <= previous))
      return ::testing::AssertionFailure() << "record " << at / TAVRIC_PACKET_RECORD_SIZE << " is not a packet sent";
    previous = k;
  }
  return ::testing::AssertionSuccess();
}

TEST(PacketLogOnFillingDisk, StaysWholeRecordsAfterSpaceReturns) {
  SmallDisk disk;
  REQUIRE_SMALL_DISK(disk);
  disk.leaveFree(1);  // 4096 bytes: six blocks of 672 and 64 bytes of the seventh
  PacketSaver *saver = nullptr;
  PacketSaver_init(&saver, disk.path().c_str(), "dev", "run");
  ASSERT_NE(saver->file, nullptr);
  uint32_t k = 1;
  const std::string message = messagesOf([&] {
    for (int i = 0; i < 7 * TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK; ++i) PacketSaver_addPacket(saver, packet(k++).data());
  });
  EXPECT_NE(message.find("Unable to write to file"), std::string::npos) << message;
  unsigned kept = 0, sent = 0;
  const auto at = message.find("records kept");
  ASSERT_NE(at, std::string::npos) << message;
  ASSERT_EQ(std::sscanf(message.c_str() + message.rfind("; ", at), "; %u of %u records kept", &kept, &sent), 2)
      << message;
  EXPECT_EQ(sent, unsigned{TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK});

  disk.release();
  for (int i = 0; i < 2 * TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK + 5; ++i) PacketSaver_addPacket(saver, packet(k++).data());
  PacketSaver_flushAndCloseFile(saver);
  const std::string log = readFile(disk.file("dev_run.log"));
  EXPECT_GE(log.size(), 6u * TAVRIC_PACKET_SAVER_BLOCK_SIZE) << "blocks written before the disk filled are kept";
  EXPECT_TRUE(logIsWholePacketsInOrder(log));
  EXPECT_EQ(log.size(), (6u * TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK + kept + 2u * TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK + 5u) *
                            TAVRIC_PACKET_RECORD_SIZE)
      << "the records reported kept are in the log, the others are not";
  PacketSaver_dealloc(saver);
}

// ---------------------------------------------------------------- MET.csv

METManager *metWriter(const std::string &folder) {
  METManager *m = nullptr;
  METManager_init(&m, folder.c_str());
  m->writeFile = 1;
  return m;
}

// One interval a minute: the clock is the only input a row needs.
void metMinutes(METManager *m, int from, int count) {
  for (int i = from; i < from + count; ++i) METManager_flushMETAtTimestamp(m, 1500000000.0 + 60.0 * i);
}

::testing::AssertionResult metFileIsReadable(const std::string &text, int *rows) {
  const auto all = lines(text);
  if (text.empty() || text.back() != '\n') return ::testing::AssertionFailure() << "last line is cut";
  *rows = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const bool header = all[i].find_first_of("0123456789") != 0;
    if (header && i != 0) return ::testing::AssertionFailure() << "header again at line " << i + 1 << ": " << all[i];
    if (header) continue;
    size_t commas = 0;
    for (char ch : all[i]) commas += ch == ',';
    if (commas != 11) return ::testing::AssertionFailure() << "line " << i + 1 << " is not a whole row: " << all[i];
    ++*rows;
  }
  return ::testing::AssertionSuccess();
}

TEST(MetFileOnFillingDisk, SaysSoAndStaysReadableAfterSpaceReturns) {
  SmallDisk disk;
  REQUIRE_SMALL_DISK(disk);
  disk.leaveFree(1);
  METManager *m = metWriter(disk.path());
  const std::string message = messagesOf([&] { metMinutes(m, 0, 120); });  // about twice the free page
  EXPECT_NE(message.find("Unable to write MET file"), std::string::npos) << message;
  disk.release();
  EXPECT_EQ(messagesOf([&] { metMinutes(m, 120, 5); }), "");
  int rows = 0;
  EXPECT_TRUE(metFileIsReadable(readFile(disk.file("MET.csv")), &rows));
  EXPECT_GT(rows, 5);
  METManager_dealloc(m);
}

// ---------------------------------------------------------------- IBI files

IBICircularBuffer *ibiWriter(const std::string &path) {
  IBICircularBuffer *b = nullptr;
  IBICircularBuffer_init(&b, 2048);
  b->fileEnabled = 1;
  b->fileMode = 1;  // one "%.3lf,%.3f" file
  b->startTime = 0.0;
  EXPECT_EQ(IBICircularBuffer_setFilePath(b, 0, "%s", path.c_str()), 1);
  return b;
}

// Rows are "time,ibi"; every 30th push flushes.
void ibiRows(IBICircularBuffer *b, int from, int count) {
  for (int i = from; i < from + count; ++i) IBICircularBuffer_pushIBIWithValidity(b, 0, 0.8f, 0.8 * (i + 1));
}

// The same rows written on a healthy disk: what a fault must not change once
// space or the folder is back.
std::string ibiOnHealthyDisk(int count) {
  TempDir dir;
  IBICircularBuffer *b = ibiWriter(dir.file("IBI.dat"));
  ibiRows(b, 0, count);
  IBICircularBuffer_flushToFile(b);
  IBICircularBuffer_dealloc(b);
  return readFile(dir.file("IBI.dat"));
}

TEST(IbiFileOnFillingDisk, KeepsEveryIntervalForTheNextFlushOnceSpaceReturns) {
  SmallDisk disk;
  REQUIRE_SMALL_DISK(disk);
  disk.leaveFree(1);
  IBICircularBuffer *b = ibiWriter(disk.file("IBI.dat"));
  const std::string message = messagesOf([&] { ibiRows(b, 0, 600); });  // about 7 KB of rows
  EXPECT_NE(message.find("unable to write file"), std::string::npos) << message;
  disk.release();
  ibiRows(b, 600, 30);
  IBICircularBuffer_flushToFile(b);
  EXPECT_EQ(readFile(disk.file("IBI.dat")), ibiOnHealthyDisk(630))
      << "rows that did not reach the disk are written at the next flush, each once";
  IBICircularBuffer_dealloc(b);
}

TEST(IbiFileInMissingFolder, WaitsAndWritesEveryRowWhenTheFolderAppears) {
  TempDir dir;
  const std::string folder = dir.file("later");
  IBICircularBuffer *b = ibiWriter(folder + "/IBI.dat");
  ibiRows(b, 0, 60);  // two flushes with nowhere to write
  fs::create_directory(folder);
  ibiRows(b, 60, 30);
  IBICircularBuffer_flushToFile(b);
  EXPECT_EQ(readFile(folder + "/IBI.dat"), ibiOnHealthyDisk(90)) << "header line and every row";
  IBICircularBuffer_dealloc(b);
}

// Two IBI files, one of which cannot be opened: the rows that reach only the
// other are said and counted at every flush; while none opens they wait, said
// once.
TEST(IbiFileThatCannotBeOpened, IsReportedAndTheRowsItMissedAreCounted) {
  TempDir dir;
  IBICircularBuffer *b = nullptr;
  IBICircularBuffer_init(&b, 2048);
  b->fileEnabled = 1;
  b->fileMode = 0;  // rows to both files
  b->startTime = 0.0;
  const std::string missing = dir.file("gone") + "/IBI";
  ASSERT_EQ(IBICircularBuffer_setFilePath(b, 0, "%s", dir.file("IBI.dat").c_str()), 1);
  ASSERT_EQ(IBICircularBuffer_setFilePath(b, 1, "%s", missing.c_str()), 1);
  const std::string out = messagesOf([&] { ibiRows(b, 0, 60); });
  EXPECT_EQ(lines(out).size(), 2u) << out;
  EXPECT_NE(out.find("unable to open file " + missing), std::string::npos) << out;
  EXPECT_NE(out.find("30 rows written to the other file only (60 in all)"), std::string::npos) << out;
  EXPECT_EQ(b->missedRows[1], 60);
  EXPECT_EQ(b->missedRows[0], 0);
  EXPECT_EQ(lines(readFile(dir.file("IBI.dat"))).size(), 61u);

  ASSERT_EQ(IBICircularBuffer_setFilePath(b, 0, "%s", (dir.file("gone") + "/IBI.dat").c_str()), 1);
  const std::string waiting = messagesOf([&] { ibiRows(b, 60, 90); });
  EXPECT_EQ(lines(waiting).size(), 1u) << "said once while the rows wait (the secondary was said already): "
                                       << waiting;
  EXPECT_NE(waiting.find("gone/IBI.dat - Error: No such file or directory; its rows wait"), std::string::npos)
      << waiting;
  EXPECT_EQ(b->missedRows[1], 60);
  IBICircularBuffer_dealloc(b);
}

// While no row can be written the ring keeps them, until it is full: then
// the oldest are dropped, counted and said, and the rows left go out in
// order once the file takes them (before, the rows waiting wrapped to none
// and the file silently jumped).
TEST(IbiRingWhileTheDiskStaysFull, DropsTheOldestRowsCountsThemAndKeepsTheRestInOrder) {
  TempDir dir;
  const int capacity = 64;
  IBICircularBuffer *b = nullptr;
  IBICircularBuffer_init(&b, capacity);
  b->fileEnabled = 1;
  b->fileMode = 1;
  b->startTime = 0.0;
  fs::create_symlink("/dev/full", dir.file("IBI.dat"));
  ASSERT_EQ(IBICircularBuffer_setFilePath(b, 0, "%s", dir.file("IBI.dat").c_str()), 1);
  const std::string out = messagesOf([&] { ibiRows(b, 0, 200); });
  EXPECT_EQ(b->droppedRows, 200 - (capacity - 1));
  EXPECT_NE(out.find("rows were overwritten in the ring before a file took them"), std::string::npos) << out;

  fs::remove(dir.file("IBI.dat"));
  EXPECT_NE(messagesOf([&] { IBICircularBuffer_flushToFile(b); }).find("(137 in all)"), std::string::npos);
  const auto rows = lines(readFile(dir.file("IBI.dat")));
  ASSERT_EQ(rows.size(), 1u + (capacity - 1));
  for (int k = 0; k < capacity - 1; ++k) {
    // The newest capacity - 1 rows; times count from the first interval (0.8 s).
    const int i = 200 - (capacity - 1) + k;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.3lf,%.3f", 0.8 * (i + 1) - 0.8, 0.8);
    EXPECT_EQ(rows[static_cast<size_t>(k) + 1], expected) << "row " << k;
  }
  IBICircularBuffer_dealloc(b);
}

// ---------------------------------------------------------------- raw log removed

// Writes to a log whose folder was deleted still "succeed" and the log is
// gone at close: that must be said, the saver must stop, and the records
// lost counted.
TEST(PacketLogRemovedMidRun, IsReportedAndItsRecordsCountedLost) {
  TempDir dir;
  const std::string folder = dir.file("logs");
  fs::create_directory(folder);
  PacketSaver *saver = nullptr;
  PacketSaver_init(&saver, folder.c_str(), "dev", "run");
  ASSERT_NE(saver->file, nullptr);
  uint32_t k = 1;
  for (int i = 0; i < TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK; ++i) PacketSaver_addPacket(saver, packet(k++).data());
  fs::remove_all(folder);
  const std::string out = messagesOf([&] {
    for (int i = 0; i < 2 * TAVRIC_PACKET_SAVER_RECORDS_PER_BLOCK + 5; ++i) PacketSaver_addPacket(saver, packet(k++).data());
    PacketSaver_flushAndCloseFile(saver);
  });
  EXPECT_EQ(lines(out).size(), 1u) << out;
  EXPECT_NE(out.find("was removed while the run wrote it: its 64 records are lost"), std::string::npos) << out;
  EXPECT_EQ(saver->file, nullptr);
  EXPECT_EQ(saver->lostRecords, k - 1) << "every record of the run";
  PacketSaver_dealloc(saver);
}

// ---------------------------------------------------------------- archive parts

#if TAVRIC_HAVE_BRIDGE
// The host only sees the files a split leaves, so a part the disk cut short
// must not stay behind looking like a whole one, and the archive must stay.
TEST(ArchivePartOnFillingDisk, KeepsTheSourceAndLeavesNoCutPart) {
  SmallDisk disk;
  REQUIRE_SMALL_DISK(disk);
  disk.leaveFree(3);  // ".z01" takes two pages of 5000 bytes, ".z02" gets 4096 of its 5000
  TempDir dir;
  std::string archive;
  for (int i = 0; i < 12000; ++i) archive += static_cast<char>('a' + i % 26);
  const std::string source = dir.file("archive.zip");
  std::ofstream(source, std::ios::binary) << archive;

  EXPECT_EQ(tavric::bridge::chunkFile(source.c_str(), 5000, disk.path().c_str(), "a"),
            tavric::bridge::ChunkResult::kPartNotWritten);
  EXPECT_EQ(readFile(source), archive);
  EXPECT_EQ(readFile(disk.file("a.z01")), archive.substr(0, 5000));
  EXPECT_FALSE(fs::exists(disk.file("a.z02"))) << "a part cut short would pass for a whole one";
  EXPECT_FALSE(fs::exists(disk.file("a.zip")));
}
#endif

// ---------------------------------------------------------------- every writer, /dev/full and no folder

// One writer: what it writes under `folder`, which file name, and how to make
// it write a little.
struct Writer {
  const char *label;
  const char *fileName;
  std::function<void(const std::string &folder)> write;
};

DeviceManager *infoWriter(const std::string &folder) {
  DeviceManager *dm = nullptr;
  DeviceManager_init(&dm, folder.c_str());
  DeviceInfo info{};
  std::snprintf(info.deviceId, sizeof info.deviceId, "A01A2B");
  info.generation = 4;
  DeviceManager_setDeviceData(dm, &info);
  // The folder set-up with the INFO file switched on: the memory-dump
  // set-up's INFO without its 24-hour rings.
  DeviceManager_initSignalHandlersForOfflineFolder(dm, folder.c_str(), "data", &info, 1500000000.7);
  dm->infoFileEnabled = 1;
  return dm;
}

const std::vector<Writer> &writers() {
  static const std::vector<Writer> all = {
      {"signal file", "BVP",
       [](const std::string &folder) {
         SignalHandler *h = recordingHandler(folder, "BVP", 64, false);
         for (int i = 0; i < 40; ++i) SignalHandler_addSample(h, 1.0f * i);
         SignalHandler_closeFile(h);
         SignalHandler_dealloc(h);
       }},
      {"MET file", "MET.csv",
       [](const std::string &folder) {
         METManager *m = metWriter(folder);
         metMinutes(m, 0, 2);
         METManager_dealloc(m);
       }},
      {"IBI file", "IBI.dat",
       [](const std::string &folder) {
         IBICircularBuffer *b = ibiWriter(folder + "/IBI.dat");
         ibiRows(b, 0, 30);
         IBICircularBuffer_dealloc(b);
       }},
      {"INFO file", "INFO",
       [](const std::string &folder) {
         DeviceManager *dm = infoWriter(folder);
         DeviceManager_saveInfoFile(dm);
         DeviceManager_dealloc(dm);
       }},
      {"raw packet log", "dev_run.log",
       [](const std::string &folder) {
         PacketSaver *s = nullptr;
         PacketSaver_init(&s, folder.c_str(), "dev", "run");
         for (uint32_t k = 0; k < 40; ++k) PacketSaver_addPacket(s, packet(k).data());
         PacketSaver_dealloc(s);
       }},
  };
  return all;
}

// The words each writer uses when a write fails and when nothing can be opened.
struct Expected {
  const char *label;
  const char *onFullDevice;
  const char *onNoFolder;  // null: the writer skips silently by design
};
const Expected kExpected[] = {
    {"signal file", "[SignalHandler_flushFileFrom] write to", "[SignalHandler_flushFileFrom] unable to open file"},
    {"MET file", "Unable to write MET file", "Unable to open MET file"},
    {"IBI file", "[IBICircularBuffer_flushToFile] unable to write file", "[IBICircularBuffer_flushToFile] unable to open file"},
    {"INFO file", "[DeviceManager_saveInfoFile] Unable to write file", "[DeviceManager_saveInfoFile] Unable to open file"},
    {"raw packet log", "[PacketSaver_addPacket] Unable to write to file", "[PacketSaver_init] Unable to open file"},
};

const Expected &expectedFor(const char *label) {
  for (const Expected &e : kExpected) {
    if (std::strcmp(e.label, label) == 0) return e;
  }
  std::abort();
}

TEST(EveryWriterOnFullDevice, ReportsTheFailedWriteAndCarriesOn) {
  for (const Writer &w : writers()) {
    SCOPED_TRACE(w.label);
    TempDir dir;
    fs::create_symlink("/dev/full", dir.file(w.fileName));
    const std::string out = messagesOf([&] { w.write(dir.path()); });
    EXPECT_NE(out.find(expectedFor(w.label).onFullDevice), std::string::npos) << out;
    EXPECT_TRUE(fs::is_symlink(dir.file(w.fileName))) << "the writer must not replace what it could not write to";
  }
}

// An app or a tool that installs a log handler gets the same messages there,
// as errors with the writer's tag, and nothing on standard output.
TEST(EveryWriterOnFullDevice, ReportsToAnInstalledHandlerInstead) {
  struct Message {
    int level;
    std::string tag, text;
  };
  std::vector<Message> messages;
  tavric_setLogHandler(
      [](void *userData, int level, const char *tag, const char *text) {
        static_cast<std::vector<Message> *>(userData)->push_back({level, tag, text});
      },
      &messages);
  for (const Writer &w : writers()) {
    SCOPED_TRACE(w.label);
    messages.clear();
    TempDir dir;
    fs::create_symlink("/dev/full", dir.file(w.fileName));
    // Standard output itself is what this checks, not a way to read the
    // messages: the handler above receives them.
    testing::internal::CaptureStdout();
    w.write(dir.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    bool found = false;
    for (const Message &m : messages) {
      EXPECT_EQ(m.text.find('\n'), std::string::npos) << m.text;
      if (m.text.find(expectedFor(w.label).onFullDevice) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(m.level, TAVRIC_LOG_ERROR) << m.text;
      EXPECT_FALSE(m.tag.empty());
    }
    EXPECT_TRUE(found) << messages.size() << " messages";
  }
  tavric_setLogHandler(nullptr, nullptr);
}

TEST(SignalFileOnFullDevice, ReportsNoSampleAsKept) {
  TempDir dir;
  fs::create_symlink("/dev/full", dir.file("BVP"));
  SignalHandler *h = recordingHandler(dir.path(), "BVP", 64, false);
  const std::string out = messagesOf([&] {
    for (int i = 0; i < 32; ++i) SignalHandler_addSample(h, 1.0f);
  });
  EXPECT_NE(out.find("0 of 32 samples kept"), std::string::npos) << out;
  SignalHandler_dealloc(h);
}

TEST(EveryWriterWithoutAUsableFolder, SaysSoWritesNothingAndCarriesOn) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "a regular file, not a folder";
  const std::string underFile = dir.file("plain") + "/sub";
  for (const std::string &folder : {underFile, std::string("/proc/tavric_no_such_folder")}) {
    for (const Writer &w : writers()) {
      SCOPED_TRACE(std::string(w.label) + " in " + folder);
      const std::string out = messagesOf([&] { w.write(folder); });
      const char *message = expectedFor(w.label).onNoFolder;
      if (message != nullptr) {
        EXPECT_NE(out.find(message), std::string::npos) << out;
      }
      EXPECT_FALSE(fs::exists(folder + "/" + w.fileName));
    }
  }
  EXPECT_EQ(readFile(dir.file("plain")), "a regular file, not a folder");
}

TEST(InfoFileOnFillingDisk, IsEitherWholeOrReportedAsNotWritten) {
  SmallDisk disk;
  REQUIRE_SMALL_DISK(disk);
  disk.leaveFree(0);
  DeviceManager *dm = infoWriter(disk.path());
  const std::string out = messagesOf([&] { DeviceManager_saveInfoFile(dm); });
  EXPECT_NE(out.find("[DeviceManager_saveInfoFile] Unable to write file"), std::string::npos) << out;
  disk.release();
  EXPECT_EQ(messagesOf([&] { DeviceManager_saveInfoFile(dm); }), "");
  const auto info = lines(readFile(disk.file("INFO")));
  ASSERT_EQ(info.size(), 9u);
  EXPECT_EQ(info[0], "start=1500000000.000000");
  EXPECT_EQ(info[8], "device_info=A01A2B-K4-0.0-0.0.0.0");
  DeviceManager_dealloc(dm);
}

}  // namespace
