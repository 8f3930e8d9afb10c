/*
 * Feeds a METManager acceleration, steps, heart rate, temperature and skin conductance, and checks
 * the report and the CSV row that end each interval. Samples collect in bounded series until a tic
 * at least 60 s after the last flush, or a direct flush, reports them and empties the series. The
 * first tic only starts the clock, and adding samples never moves it. File output is off unless a
 * test sets writeFile, and a manager owes the file one header until a write succeeds. The
 * remaining tests cover refused paths, failed writes, full series and null managers.
 */
#include "tavric/activity/met_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "support/alloc_counter.h"

namespace {

// Mirrors the callback's arguments. time is a float there, so the tests use small times such as
// 1060, which a float holds exactly.
struct Report {
  int steps;
  float met;
  float temperature;
  float time;
  double period;
};

void recordReport(void *userData, int steps, float met, float temperature, float time, double period) {
  static_cast<std::vector<Report> *>(userData)->push_back({steps, met, temperature, time, period});
}

// The manager holds the address of reports, so an object of this type must not be copied or moved.
// The default folder does not matter while writeFile is off.
struct Manager {
  METManager *m = nullptr;
  std::vector<Report> reports;
  explicit Manager(const char *folder = "/nonexistent") {
    METManager_init(&m, folder);
    m->metUserData = &reports;
    m->metCallback = recordReport;
  }
  ~Manager() { METManager_dealloc(m); }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavric_met_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. On
    // failure the path stays empty, and the destructor then removes nothing.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string &path) {
  // Binary mode keeps line ends as written, for the byte-for-byte comparison. A file that cannot
  // be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Alternating samples on the chosen axes: every comparison from the fourth
// sample on is a sharp change (10 ≥ 4).
void alternate(METManager *m, int samples, bool x, bool y, bool z, double time) {
  // The values run 0, 10, 0, 10 and so on. An axis that is switched off stays at 0 and never
  // counts a change.
  for (int i = 0; i < samples; ++i) {
    const int v = (i % 2) * 10;
    METManager_addACC(m, x ? v : 0, y ? v : 0, z ? v : 0, time);
  }
}

constexpr char kHeader[] =
    "unix timestamp UTC, MET, steps, temperature, gsr, hr, accX, accY, accZ, accDiffX, accDiffY, accDiffZ\n";

TEST(METManagerTest, InitDefaults) {
  METManager *m = nullptr;
  METManager_init(&m, "/data/run");
  ASSERT_NE(m, nullptr);
  // The negative value means that the clock has not started; the first tic replaces it.
  EXPECT_EQ(m->lastFlushTime, -1.0);
  EXPECT_STREQ(m->folder, "/data/run");
  EXPECT_EQ(m->writeHeader, 1);
  EXPECT_EQ(m->writeFile, 0);
  EXPECT_EQ(m->hr.limit, 0);
  EXPECT_EQ(m->temperature.limit, 0);
  EXPECT_EQ(m->acc.count, 0);
  METManager_init(&m, "/data/other");  // releases the first (ASan: no leak)
  EXPECT_STREQ(m->folder, "/data/other");
  METManager_dealloc(m);
  METManager_dealloc(nullptr);
}

// MET = (A² + 6·L)/20 + 0.7 from the smallest (L) and largest (H) change counts.
TEST(METManagerTest, MetFromSharpChangesPerAxis) {
  // The expected values fit L and H = 1 + changes/200, with A their mean. With no changes L = H =
  // A = 1, giving (1 + 6)/20 + 0.7 = 1.05. With 200 on one axis L = 1, H = 2 and A = 1.5, giving
  // (2.25 + 6)/20 + 0.7 = 1.1125, whichever axis it is.
  struct Case {
    bool x, y, z;
    float met;
  };
  // 203 alternating samples give 200 changes on each alternating axis.
  for (const Case &k : {Case{false, false, false, 1.05f}, Case{true, true, true, 1.5f},
                        Case{false, false, true, 1.1125f}, Case{true, false, false, 1.1125f}}) {
    SCOPED_TRACE(testing::Message() << k.x << k.y << k.z);
    Manager manager;
    alternate(manager.m, 203, k.x, k.y, k.z, 10.0);
    EXPECT_EQ(manager.m->changeCountX, k.x ? 200 : 0);
    EXPECT_EQ(manager.m->changeCountZ, k.z ? 200 : 0);
    METManager_flushMETAtTimestamp(manager.m, 2000.0);
    ASSERT_EQ(manager.reports.size(), 1u);
    EXPECT_EQ(manager.reports[0].met, k.met);
    EXPECT_EQ(manager.reports[0].time, 2000.0f);
    // No tic came before this flush, yet the period is still 60 s.
    EXPECT_EQ(manager.reports[0].period, 60.0);
    // Counts cannot be negative, so a zero sum means that each axis was cleared.
    EXPECT_EQ(manager.m->changeCountX + manager.m->changeCountY + manager.m->changeCountZ, 0);
    EXPECT_EQ(manager.m->acc.count, 0);
  }
}

TEST(METManagerTest, ChangeCountsStartAtFourthSample) {
  struct Case {
    std::vector<int> xs;
    int changes;
  };
  const Case cases[] = {
      {{0, 0, 0, 5}, 1},     // the pair (0, 5) is compared
      {{0, 5, 0}, 0},        // fewer than 4 samples: nothing compared
      {{0, 0, 0, 3}, 0},     // 3 is below the step of 4
      {{0, 0, 0, -4, 0}, 2}, // either direction
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.xs.size());
    Manager manager;
    for (int x : k.xs) METManager_addACC(manager.m, x, 0, 0, 1.0);
    EXPECT_EQ(manager.m->changeCountX, k.changes);
    EXPECT_EQ(manager.m->changeCountY, 0);
  }
}

TEST(METManagerTest, DifferenceSeriesChainsFromPreviousDifference) {
  Manager manager;
  // Each entry is the distance from the previous entry, not from the previous sample: 0 first,
  // then |0 - 3| = 3, then |3 - 10| = 7. Plain sample differences would give 2 in the middle.
  for (int x : {5, 3, 10}) METManager_addACC(manager.m, x, 0, 0, 1.0);
  ASSERT_EQ(manager.m->accDiff.count, 3);
  EXPECT_EQ(manager.m->accDiff.entries[0].x, 0);
  EXPECT_EQ(manager.m->accDiff.entries[1].x, 3);
  EXPECT_EQ(manager.m->accDiff.entries[2].x, 7);

  // Differences keep 8 bits and read back signed.
  Manager wrap;
  for (int x : {0, -128, 100}) METManager_addACC(wrap.m, x, 0, 0, 1.0);
  // 128 does not fit a signed byte and reads back as 128 - 256 = -128. That negative value then
  // feeds the next difference, where 228 becomes 228 - 256 = -28.
  EXPECT_EQ(wrap.m->accDiff.entries[1].x, -128);  // |0 − (−128)| = 128
  EXPECT_EQ(wrap.m->accDiff.entries[2].x, -28);   // |−128 − 100| = 228
  // Axes are taken as signed 8-bit values.
  METManager_addACC(wrap.m, 255, 129, -129, 1.0);
  EXPECT_EQ(wrap.m->acc.entries[3].x, -1);
  EXPECT_EQ(wrap.m->acc.entries[3].y, -127);
  EXPECT_EQ(wrap.m->acc.entries[3].z, 127);
}

TEST(METManagerTest, OnlyFirstHeartRateAndTemperaturePerInterval) {
  Manager manager;
  METManager_addHr(manager.m, 60.0f, 1.0);
  METManager_addHr(manager.m, 80.0f, 2.0);
  METManager_addTemperature(manager.m, 33.0f, 1.0);
  METManager_addTemperature(manager.m, 35.0f, 2.0);
  EXPECT_EQ(manager.m->hr.count, 1);
  EXPECT_EQ(manager.m->temperature.count, 1);
  for (int i = 0; i < 3; ++i) METManager_addStep(manager.m, 1, 100.0f, i);
  METManager_flushMETAtTimestamp(manager.m, 100.0);
  ASSERT_EQ(manager.reports.size(), 1u);
  EXPECT_EQ(manager.reports[0].steps, 3);
  // The first reading is reported, neither the latest nor a mean of 34.
  EXPECT_EQ(manager.reports[0].temperature, 33.0f);
  // The next interval stores its own first values again.
  METManager_addHr(manager.m, 90.0f, 101.0);
  EXPECT_EQ(manager.m->hr.count, 1);
  EXPECT_EQ(manager.m->hr.entries[0].value, 90.0f);
  EXPECT_EQ(manager.m->steps.count, 0);
}

TEST(METManagerTest, TicStartsClockThenEndsIntervalAfterSixtySeconds) {
  Manager manager;
  METManager_addGsr(manager.m, 1.0f, 999.0);  // before the first tic: first interval
  METManager_tic(manager.m, 1000.0);
  EXPECT_EQ(manager.m->lastFlushTime, 1000.0);
  EXPECT_TRUE(manager.reports.empty());
  // At 59.9 s the interval is still open; at exactly 60 s it ends, so the limit is inclusive.
  METManager_tic(manager.m, 1059.9);
  EXPECT_TRUE(manager.reports.empty());
  EXPECT_EQ(manager.m->gsr.count, 1);
  METManager_tic(manager.m, 1060.0);
  ASSERT_EQ(manager.reports.size(), 1u);
  EXPECT_EQ(manager.reports[0].time, 1060.0f);
  EXPECT_EQ(manager.m->lastFlushTime, 1060.0);
  EXPECT_EQ(manager.m->gsr.count, 0);
  METManager_tic(manager.m, 1119.0);
  METManager_tic(manager.m, 1120.5);
  EXPECT_EQ(manager.reports.size(), 2u);
  // The next interval starts at the tic that ended this one, not at the 1120 mark, so late ticks
  // push later intervals back.
  EXPECT_EQ(manager.m->lastFlushTime, 1120.5);
}

TEST(METManagerTest, FileByteForByteWithHeaderPerManager) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  {
    Manager manager(dir.path().c_str());
    manager.m->writeFile = 1;
    METManager_tic(manager.m, 1000.0);
    METManager_addTemperature(manager.m, 33.25f, 1001.0);
    METManager_addTemperature(manager.m, 34.0f, 1002.0);
    // Conductance is averaged, (0.5 + 1.0 + 1.5)/3 = 1.0, whereas temperature and heart rate keep
    // their first value.
    for (float g : {0.5f, 1.0f, 1.5f}) METManager_addGsr(manager.m, g, 1003.0);
    METManager_addHr(manager.m, 60.0f, 1004.0);
    METManager_addHr(manager.m, 80.0f, 1005.0);
    for (int i = 0; i < 3; ++i) METManager_addStep(manager.m, 1, 110.0f, 1006.0 + i);
    // Three samples are too few to compare, so MET stays at 1.05. The row holds means: x is (5 + 3
    // + 10)/3 = 6.0 and its differences (0 + 3 + 7)/3 = 3.3. The z differences are 0, 1 and 2,
    // which gives 1.0.
    METManager_addACC(manager.m, 5, 0, -1, 1010.0);
    METManager_addACC(manager.m, 3, 0, -1, 1010.1);
    METManager_addACC(manager.m, 10, 0, -1, 1010.2);
    METManager_tic(manager.m, 1060.0);
    alternate(manager.m, 203, false, false, true, 1070.0);
    METManager_tic(manager.m, 1120.0);
    EXPECT_EQ(manager.reports.size(), 2u);
    // The callback receives the three added steps, while the file's steps column holds twice that,
    // 6.
    EXPECT_EQ(manager.reports[0].steps, 3);
  }
  {
    // A second manager on the same folder appends to the existing file and writes its own header
    // again, so the file has a header in its middle.
    Manager later(dir.path().c_str());
    later.m->writeFile = 1;
    METManager_flushMETAtTimestamp(later.m, 1180.0);
  }
  const std::string expected = std::string(kHeader) +
                               "1060, 1.050, 6, 33.250, 1.000, 60.000, 6.0, 0.0, -1.0, 3.3, 0.0, 1.0\n"
                               "1120, 1.112, 0, 0.000, 0.000, 0.000, 0.0, 0.0, 5.0, 0.0, 0.0, 5.0\n" +
                               kHeader +
                               "1180, 1.050, 0, 0.000, 0.000, 0.000, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0\n";
  EXPECT_EQ(readFile(dir.path() + "/MET.csv"), expected);
}

TEST(METManagerTest, NoFileWhenWriteFileIsOff) {
  // The folder exists and can be written to, so a missing file can only come from writeFile being
  // off.
  TempDir dir;
  Manager manager(dir.path().c_str());
  METManager_tic(manager.m, 1000.0);
  METManager_tic(manager.m, 1060.0);
  METManager_tic(manager.m, 1120.0);
  EXPECT_EQ(manager.reports.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/MET.csv"));
}

// A folder or path that does not fit is refused like a failed open, never
// cut; the interval is still reported and emptied.
TEST(METManagerTest, UnopenableOrOverlongPathIsRefused) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  struct Case {
    const char *name;
    std::string folder;
  };
  // The second folder has 255 characters and fits with its terminator, but adding the 8 of
  // "/MET.csv" makes 263. The third is already too long by itself.
  const Case cases[] = {
      {"missing folder", dir.path() + "/absent"},
      {"path over 256 bytes", base + std::string(255 - base.size(), 'd')},  // folder fits, "/MET.csv" does not
      {"folder over 255 bytes", base + std::string(300, 'd')},
      {"empty folder", ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Manager manager(k.folder.c_str());
    manager.m->writeFile = 1;
    METManager_addGsr(manager.m, 2.0f, 1.0);
    tavric_test::captureMessages();
    METManager_flushMETAtTimestamp(manager.m, 60.0);
    // The whole captured text is compared, so a second message would fail the test too.
    EXPECT_EQ(tavric_test::capturedMessages(), "Unable to open MET file\n");
    EXPECT_EQ(manager.reports.size(), 1u);
    EXPECT_EQ(manager.m->gsr.count, 0);
    // The header was not written, so it is still owed.
    EXPECT_EQ(manager.m->writeHeader, 1);
  }
  // A path that had been cut short could have created a file under a wrong name here; an empty
  // folder rules that out.
  std::vector<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  Manager nullFolder(nullptr);
  EXPECT_STREQ(nullFolder.m->folder, "");

  // The longest path that fits (255 characters and the terminator) is used.
  const std::string longest = base + std::string(247 - base.size(), 'e');
  // 247 characters plus the 8 of "/MET.csv" make 255, which with the terminator fill the 256 bytes
  // exactly.
  ASSERT_TRUE(std::filesystem::create_directory(longest));
  Manager fits(longest.c_str());
  fits.m->writeFile = 1;
  tavric_test::captureMessages();
  METManager_flushMETAtTimestamp(fits.m, 60.0);
  EXPECT_EQ(tavric_test::capturedMessages(), "");
  // 101 is the length of the header with its line end, so only the first line is compared.
  EXPECT_EQ(readFile(longest + "/MET.csv").substr(0, 101), kHeader);
}

// A full disk shows at the write: the failure is reported, the row is said to
// be lost, and the header is still owed to the file.
TEST(METManagerTest, FailedWriteIsReportedAndHeaderKept) {
  TempDir dir;
  std::error_code error;
  // /dev/full can be opened but refuses each write with ENOSPC, which separates a failed write
  // from a failed open. Removing the temporary folder deletes the link, not the device.
  std::filesystem::create_symlink("/dev/full", dir.path() + "/MET.csv", error);
  if (error || !std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Manager manager(dir.path().c_str());
  manager.m->writeFile = 1;
  tavric_test::captureMessages();
  METManager_flushMETAtTimestamp(manager.m, 60.0);
  EXPECT_EQ(tavric_test::capturedMessages(), "Unable to write MET file " + dir.path() +
                                                        "/MET.csv, the row for 60 is lost - Error: " +
                                                        std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(manager.m->writeHeader, 1);
  EXPECT_EQ(manager.reports.size(), 1u);
}

// Without EDA the interval clock stops while acceleration keeps coming: the
// series stop at their capacity and drop further samples until the interval
// ends, then fill afresh.
TEST(METManagerTest, HourOfAccelerationWithoutEdaStaysWithinSeries) {
  Manager manager;
  METManager_tic(manager.m, 1000.0);
  double t = 1000.0;
  // An hour at 32 samples per second is 115200 samples. Acceleration fills its 14400 entries after
  // 450 s, and steps, added at every fourth sample, fill theirs after 1800 s.
  for (int i = 0; i < 32 * 3600; ++i) {
    METManager_addACC(manager.m, (i % 2) * 10, 0, i % 7, t += 1.0 / 32);
    if (i % 4 == 0) METManager_addStep(manager.m, 1, 100.0f, t);
    METManager_addGsr(manager.m, 1.0f, t);  // stored without a tic: the clock stays stopped
  }
  EXPECT_TRUE(manager.reports.empty());
  EXPECT_EQ(manager.m->acc.count, MET_MANAGER_LONG_SERIES);
  EXPECT_EQ(manager.m->accDiff.count, MET_MANAGER_LONG_SERIES);
  EXPECT_EQ(manager.m->steps.count, MET_MANAGER_LONG_SERIES);
  EXPECT_EQ(manager.m->gsr.count, MET_MANAGER_LONG_SERIES);
  EXPECT_EQ(manager.m->changeCountX, MET_MANAGER_LONG_SERIES - 3);  // counted only while stored
  // The first sample is stamped 1000 + 1/32, so the last one stored has n/32 with n the capacity,
  // which is 1450 s. Sums of 1/32 are exact in a double, so equality holds.
  EXPECT_EQ(manager.m->accDiff.entries[MET_MANAGER_LONG_SERIES - 1].time, 1000.0 + MET_MANAGER_LONG_SERIES / 32.0);

  METManager_tic(manager.m, t);
  // One tic ends one interval, however long it lasted: an hour gives a single report, not sixty.
  ASSERT_EQ(manager.reports.size(), 1u);
  EXPECT_EQ(manager.reports[0].steps, MET_MANAGER_LONG_SERIES);
  // Only the stored samples count: x changed 14397 times, y never, so
  // L = 1, H = 72.985, A = 36.9925 and MET = (1368.4452 + 6)/20 + 0.7.
  EXPECT_NEAR(manager.reports[0].met, 69.42226, 1e-4);
  METManager_addACC(manager.m, 1, 2, 3, t + 1.0);
  EXPECT_EQ(manager.m->acc.count, 1);
  // The difference series starts again from 0 instead of chaining from the last entry before the
  // flush.
  EXPECT_EQ(manager.m->accDiff.entries[0].x, 0);
}

TEST(METManagerTest, DetectAccPeakPacksAxes) {
  struct Case {
    std::vector<METAccSample> samples;
    int threshold;
    int expected;
  };
  // The last two samples are compared, and each axis that moved by at least the threshold sets one
  // bit: x bit 0, y bit 8, z bit 16. In the second row x moves by 10 and z by 17, giving 0x010001.
  // In the last row x moves by 128 and counts, while y moves by 127 and does not.
  const Case cases[] = {
      {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {4, -4, 3}}, 4, 0x000101},
      {{{0, 0, 0}, {0, 0, 0}, {1, 2, 3}, {-9, 2, 20}}, 4, 0x010001},
      {{{0, 0, 0}, {0, 0, 0}, {9, 9, 9}}, 1, 0},  // fewer than 4 samples
      {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-128, 127, 0}}, 128, 0x000001},
  };
  // Allocated zeroed, which the check with an oversized count relies on. It is kept on the heap
  // because of its size.
  auto *series = new METAccSeries{};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.expected);
    series->count = static_cast<int>(k.samples.size());
    for (size_t i = 0; i < k.samples.size(); ++i) series->entries[i] = k.samples[i];
    EXPECT_EQ(METManager_detectAccPeak(series, k.threshold), k.expected);
  }
  // The cases wrote only the first four entries, so the last two are still zero and no peak is
  // found.
  series->count = MET_MANAGER_LONG_SERIES + 1000;  // a count beyond the storage reads the last entries only
  EXPECT_EQ(METManager_detectAccPeak(series, 1), 0);
  EXPECT_EQ(METManager_detectAccPeak(nullptr, 1), 0);
  delete series;
}

TEST(METManagerTest, AddingSamplesAllocatesNothing) {
  Manager manager;
  // Reserved so that recording a report does not count as an allocation.
  manager.reports.reserve(8);
  tavric_test::AllocationScope scope;
  for (int i = 0; i < 32 * 150; ++i) {
    const double t = 1000.0 + i / 32.0;
    METManager_addACC(manager.m, i % 50, -i % 30, 7, t);
    METManager_addGsr(manager.m, 1.5f, t);
    METManager_addStep(manager.m, 1, 100.0f, t);
    METManager_addHr(manager.m, 70.0f, t);
    METManager_addTemperature(manager.m, 33.0f, t);
    METManager_tic(manager.m, t);
  }
  EXPECT_EQ(scope.count(), 0);
  // The clock starts at 1000 and the samples end just before 1150, so the tics at 1060 and 1120
  // end an interval and no third one completes.
  EXPECT_EQ(manager.reports.size(), 2u);  // write-free flushes happened within the scope
}

TEST(METManagerTest, NullManagerIgnored) {
  METManager_addStep(nullptr, 1, 1.0f, 1.0);
  METManager_addHr(nullptr, 1.0f, 1.0);
  METManager_addTemperature(nullptr, 1.0f, 1.0);
  METManager_addGsr(nullptr, 1.0f, 1.0);
  METManager_addACC(nullptr, 1, 1, 1, 1.0);
  METManager_tic(nullptr, 1.0);
  METManager_flushMETAtTimestamp(nullptr, 1.0);
  // There is no state to inspect; the test passes when each call returns without touching the null
  // manager.
  SUCCEED();
}

}  // namespace
