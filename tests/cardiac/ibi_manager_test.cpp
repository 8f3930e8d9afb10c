/*
 * Exercises the interval manager and its two circular buffers through their C-style functions,
 * checking both returned codes and internal fields. Intervals go in through several add functions,
 * pass a ratio check or a tolerance-band check against a moving reference, and come out through
 * callbacks that append to a Sink. The reference starts near 80, far from an interval in seconds,
 * so ratio-path tests first feed intervals until it has converged. Tests that look at times set
 * the starting timestamp before adding anything, because reported times and file rows are derived
 * from it. File tests write into a per-test directory that the fixture creates and removes.
 */
#include "tavric/cardiac/ibi_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/log_capture.h"
#include "support/alloc_counter.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string instead of an error, so a missing file shows
// up as a mismatch against the expected text.
std::string readFile(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Reported {
  int validity;
  float ibi;
  double time;
};

// Field order matches the argument order of onHrv, which fills this by position. Moving a field
// without changing the initializer there would put values in the wrong place.
struct HrvCall {
  int windowSeconds, count, zero;
  double stressIndex, lf, hf;
  float meanHr;
  double lfPlusHf, zero2, windowStart;
};

// Collects what both callbacks deliver. The fixture passes its address as userData, so it has to
// stay alive for as long as the manager can call back.
struct Sink {
  std::vector<Reported> ibis;
  std::vector<HrvCall> hrv;
};

// The user pointer is cast back without a check, so a manager given this callback must also have
// its userData pointing to a Sink.
void onIbi(void *user, int validity, float ibi, double time) {
  static_cast<Sink *>(user)->ibis.push_back({validity, ibi, time});
}

void onHrv(void *user, int windowSeconds, int count, int zero, double stressIndex, double lf, double hf, float meanHr,
           double lfPlusHf, double zero2, double windowStart) {
  static_cast<Sink *>(user)->hrv.push_back(
      {windowSeconds, count, zero, stressIndex, lf, hf, meanHr, lfPlusHf, zero2, windowStart});
}

class IBIManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IBIManager_init(&manager, 0);
    ASSERT_NE(manager, nullptr);
    // Callbacks and userData belong to the manager instance, so a test that initializes the
    // manager again has to set them again.
    manager->userData = &sink;
    manager->onIbi = onIbi;
    manager->onHrv = onHrv;
    // Process id plus test name keeps test processes running in parallel out of each other's
    // files.
    dir = fs::temp_directory_path() / ("tavric_ibi_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that had the same process id and test name, since file
    // tests compare complete contents.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    IBIManager_dealloc(manager);
    fs::remove_all(dir);
  }
  // Brings the reference to the rest interval: nine ratio rejections from
  // about 80 (80, 40.4, 20.6, 10.7, 5.75, 3.28, 2.04, 1.42, 1.11 against 0.8).
  void settle(float ibi) {
    // Each rejection still moves the reference halfway to the interval. The ninth leaves it at
    // (1.11 + 0.8) / 2, about 0.955, and 0.8 / 0.955 is about 0.84, so the tenth interval is
    // accepted. A failed ASSERT here leaves this helper but not the test that called it.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(IBIManager_addRawIbiWithValidity(manager, 0, ibi), IBI_RATIO) << i;
  }

  // Starts as null because IBIManager_init replaces whatever manager the pointer already holds.
  IBIManager *manager = nullptr;
  Sink sink;
  fs::path dir;
};

TEST_F(IBIManagerTest, InitSettlesTheReferenceNear80) {
  EXPECT_NEAR(manager->reference, 80.0f, 1.5f);
  EXPECT_FLOAT_EQ(manager->tolerance, 0.2f * manager->reference);
  EXPECT_EQ(manager->rawBuffer->capacity, 2048);
  EXPECT_EQ(manager->goodBuffer->capacity, 2048);
  EXPECT_EQ(manager->rawBuffer->startTime, -1.0);
  EXPECT_EQ(manager->hrvEnabled, 0);
  IBIManager_init(&manager, 0);  // replaces (ASan would report the old one leaking)
  ASSERT_NE(manager, nullptr);
  manager->userData = &sink;
  manager->onIbi = onIbi;
  IBIManager_dealloc(nullptr);
}

// Shows the two kinds of rejection. An implausible interval leaves the reference alone, while a
// ratio rejection averages the interval in just as an accepted one does: 0.8 with 0.3 gives 0.55,
// and 0.8 with 0.82 gives 0.81.
TEST_F(IBIManagerTest, RatioCheckTable) {
  struct Case {
    float reference, ibi;
    int code;
    float referenceAfter;
    int consecutiveAfter;
  } cases[] = {
      {0.8f, 0.25f, IBI_IMPLAUSIBLE, 0.8f, 0},   // 240 per minute
      {0.8f, 2.5f, IBI_IMPLAUSIBLE, 0.8f, 0},    // 24 per minute
      {0.8f, 0.0f, IBI_IMPLAUSIBLE, 0.8f, 0},
      {0.8f, -1.0f, IBI_IMPLAUSIBLE, 0.8f, 0},
      {0.8f, NAN, IBI_IMPLAUSIBLE, 0.8f, 0},     // must not poison the reference
      {0.8f, 0.3f, IBI_RATIO, 0.55f, 0},         // 200 per minute: plausible, ratio off
      {0.8f, 0.82f, IBI_VALID, 0.81f, 1},
      {1.0f, 1.3f, IBI_VALID, 1.15f, 1},         // ratio exactly at the band edge
      {1.0f, 1.35f, IBI_RATIO, 1.175f, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ibi);
    // Both fields are reset for each row because the check changes them; otherwise a row would
    // depend on the ones before it.
    manager->reference = c.reference;
    manager->consecutiveValid = 0;
    EXPECT_EQ(IBIManager_IBIValidity(manager, c.ibi), c.code);
    EXPECT_FLOAT_EQ(manager->reference, c.referenceAfter);
    EXPECT_EQ(manager->consecutiveValid, c.consecutiveAfter);
  }
}

TEST_F(IBIManagerTest, FirstThreeValidReturn20AndTheFourthIsReported) {
  IBIManager_setStartingTimestamp(manager, 1000.0);
  settle(0.8f);
  EXPECT_EQ(manager->consecutiveValid, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IBIManager_addRawIbiWithValidity(manager, 0, 0.8f), IBI_NOT_YET) << i;
  EXPECT_TRUE(sink.ibis.empty());
  EXPECT_EQ(IBIManager_addRawIbiWithValidity(manager, 0, 0.8f), IBI_VALID);
  ASSERT_EQ(sink.ibis.size(), 1u);
  EXPECT_EQ(sink.ibis[0].validity, 0);
  EXPECT_FLOAT_EQ(sink.ibis[0].ibi, 0.8f);
  // Time advances for rejected and held intervals too: nine rejections, three held and one
  // reported make 13 intervals, so the end is 1000 + 13 * 0.8 = 1010.4.
  EXPECT_NEAR(sink.ibis[0].time, 1000.0 + 13 * 0.8, 1e-4);
  // The good buffer receives just the reported interval, while the raw buffer has all 13. On this
  // path the three held ones are not released afterwards.
  EXPECT_EQ(manager->goodBuffer->writeIndex, 1);
  EXPECT_EQ(manager->rawBuffer->writeIndex, 13);

  // A caller's flag: stored with its code, the run of valid ones restarts.
  EXPECT_EQ(IBIManager_addRawIbiWithValidity(manager, IBI_FLAGGED, 0.8f), IBI_FLAGGED);
  EXPECT_EQ(manager->consecutiveValid, 0);
  EXPECT_EQ(manager->rawBuffer->entries[13].validity, IBI_FLAGGED);
  // The three IBI_NOT_YET entries do not count as flagged, otherwise this would be 13.
  EXPECT_EQ(manager->rawBuffer->flaggedCount, 10);  // nine ratio rejections and the flag
  EXPECT_EQ(sink.ibis.size(), 1u);
  EXPECT_EQ(IBIManager_addRawIbiWithValidity(manager, 0, 0.8f), IBI_NOT_YET);
}

TEST_F(IBIManagerTest, RawRRIsStampedFromTheRunStartAndNeedsAPositiveInterval) {
  IBIManager_setStartingTimestamp(manager, 500.0);
  IBIManager_addRawRR(manager, 2.5f, 0.8f);
  IBIManager_addRawRR(manager, 3.0f, 0.0f);
  IBIManager_addRawRR(manager, 3.0f, -1.0f);
  IBIManager_addRawRR(manager, 3.0f, NAN);
  ASSERT_EQ(manager->rawBuffer->writeIndex, 1);
  // The stamp is run start plus the given offset, 500 + 2.5; the interval length does not enter
  // into it.
  EXPECT_DOUBLE_EQ(manager->rawBuffer->entries[0].timestamp, 502.5);
  EXPECT_TRUE(sink.ibis.empty());

  // This entry point reports at once, without a hold, but marks the interval as flagged and leaves
  // the running time where it was.
  IBIManager_addRawIbiFromRR(manager, 0.9f);
  ASSERT_EQ(sink.ibis.size(), 1u);
  EXPECT_EQ(sink.ibis[0].validity, IBI_FLAGGED);
  EXPECT_EQ(sink.ibis[0].time, 500.0);
  EXPECT_EQ(manager->currentTime, 500.0);
}

TEST_F(IBIManagerTest, OlderAddReleasesTheThreeHeldIntervalsWithTheirOwnTimes) {
  IBIManager_setStartingTimestamp(manager, 0.0);
  // These nine are the ratio rejections that bring the reference down, the same count as in
  // settle.
  for (int i = 0; i < 9; ++i) IBIManager_addRawIbi(manager, 0.8f);
  EXPECT_TRUE(sink.ibis.empty());
  IBIManager_addRawIbi(manager, 0.8f);
  IBIManager_addRawIbi(manager, 0.8f);
  EXPECT_TRUE(sink.ibis.empty());
  IBIManager_addRawIbi(manager, 0.8f);  // third valid in a row
  ASSERT_EQ(sink.ibis.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(sink.ibis[k].validity, 0);
    // Interval 10 is the first valid one, so the released ends are 8.0, 8.8 and 9.6. Each held
    // interval keeps its own end time rather than taking that of the call that released it.
    EXPECT_NEAR(sink.ibis[k].time, (10 + k) * 0.8, 1e-5) << k;
  }
  IBIManager_addRawIbi(manager, 0.8f);
  ASSERT_EQ(sink.ibis.size(), 4u);
  EXPECT_NEAR(sink.ibis[3].time, 13 * 0.8, 1e-5);
  EXPECT_EQ(manager->goodBuffer->writeIndex, 4);
  // The raw push of this path is timed at the start of the interval.
  EXPECT_NEAR(manager->rawBuffer->entries[12].timestamp, 12 * 0.8, 1e-5);
}

TEST_F(IBIManagerTest, ToleranceBandHoldsBackTwoThenReleasesThree) {
  // The band check works in beats per minute: 60 / 0.8 = 75, so these intervals sit exactly on the
  // reference.
  manager->reference = 75.0f;
  manager->tolerance = 15.0f;
  IbiStruct s{10.0, 0.8f, 0};
  std::vector<int> codes;
  for (int i = 0; i < 4; ++i) {
    s.timestamp = 10.0 + 0.8 * i;
    codes.push_back(IBIManager_addRawIbiStruct(manager, s));
  }
  // The third call returns 0 and releases the two held intervals along with its own; the fourth is
  // reported directly. That gives four reports from two accepted codes.
  EXPECT_EQ(codes, (std::vector<int>{IBI_FLAGGED, IBI_FLAGGED, 0, 0}));
  ASSERT_EQ(sink.ibis.size(), 4u);
  EXPECT_DOUBLE_EQ(sink.ibis[0].time, 10.0);
  EXPECT_DOUBLE_EQ(sink.ibis[3].time, 10.0 + 0.8 * 3);
  // 200 per minute is far above the band: rejected, the reference moves up.
  const float before = manager->reference;
  EXPECT_EQ(IBIManager_isIbiStructValid(manager, IbiStruct{20.0, 0.3f, 0}), IBI_OUT_OF_BAND);
  EXPECT_GT(manager->reference, before);
  // A check sets the tolerance to a tenth of the new reference, not the fifth that init uses.
  EXPECT_FLOAT_EQ(manager->tolerance, 0.1f * manager->reference);
  EXPECT_EQ(manager->consecutiveValid, 0);
  // A nonzero validity already in the struct is handed back as the result, even though 0.8 would
  // fit the band.
  EXPECT_EQ(IBIManager_isIbiStructValid(manager, IbiStruct{20.0, 0.8f, 7}), 7);
  EXPECT_EQ(ORIGINAL_IBIManager_IBIValidity(manager, NAN), IBI_OUT_OF_BAND);
  EXPECT_FALSE(std::isnan(manager->reference));
}

// The bare-interval check is the tolerance-band check of an interval dated
// by the manager's running time: same codes, same reference and tolerance,
// and the held-back intervals carry that time.
TEST_F(IBIManagerTest, BareIntervalCheckIsTheToleranceBandCheckAtTheRunningTime) {
  IBIManager *twin = nullptr;
  IBIManager_init(&twin, 0);
  ASSERT_NE(twin, nullptr);
  IBIManager_setStartingTimestamp(manager, 500.0);
  IBIManager_setStartingTimestamp(twin, 500.0);
  // Mixes values near the initial reference (0.75 is 80 per minute) with 200 per minute, 24 per
  // minute and NaN, so that accepting, holding and resetting are all compared.
  const float series[] = {0.75f, 0.76f, 0.3f, 0.74f, 0.75f, 0.75f, 2.5f, NAN, 0.75f};
  for (float ibi : series) {
    SCOPED_TRACE(ibi);
    const int bare = ORIGINAL_IBIManager_IBIValidity(manager, ibi);
    const int dated = IBIManager_isIbiStructValid(twin, IbiStruct{twin->currentTime, ibi, 0});
    EXPECT_EQ(bare, dated);
    EXPECT_EQ(manager->reference, twin->reference);
    EXPECT_EQ(manager->tolerance, twin->tolerance);
    EXPECT_EQ(manager->consecutiveValid, twin->consecutiveValid);
  }
  // The check alone does not advance the running time, so the held interval still carries the
  // starting timestamp.
  EXPECT_EQ(manager->pending[0].timestamp, 500.0);
  EXPECT_EQ(manager->pending[0].ibi, twin->pending[0].ibi);
  IBIManager_dealloc(twin);
}

TEST_F(IBIManagerTest, BufferWindowShrinkAndCopy) {
  IBICircularBuffer *b = manager->rawBuffer;
  // Interval and timestamp differ by one (1 + i against i), so a mix-up of the two would show in
  // the sums and copies below.
  for (int i = 0; i < 10; ++i) IBICircularBuffer_pushIBIWithValidity(b, i % 3 == 0 ? 5 : 0, 1.0f + i, i);
  EXPECT_EQ(IBICircularBuffer_actualDimension(b), 10);
  EXPECT_EQ(b->flaggedCount, 4);  // 0, 3, 6, 9
  EXPECT_FLOAT_EQ(b->flaggedSum, 1 + 4 + 7 + 10);
  // The window is measured back from the newest entry: 9 - 3 = 6. Entries 6 to 9 remain, and the
  // flagged count and sum drop the entries 0 and 3 that leave.
  IBICircularBuffer_shrinkBufferToLastSeconds(b, 3.0f);  // keeps t >= 6
  EXPECT_EQ(b->windowStart, 6);
  EXPECT_EQ(b->flaggedCount, 2);
  EXPECT_FLOAT_EQ(b->flaggedSum, 7 + 10);
  double ibis[4], times[4];
  // Flagged entries 6 and 9 are skipped, leaving intervals 8 and 9 at times 7 and 8. The arrays
  // have room for all four entries in the window.
  ASSERT_EQ(IBICircularBuffer_copyBufferForLombScargle(b, ibis, times), 2);
  EXPECT_EQ(ibis[0], 8.0);
  EXPECT_EQ(times[1], 8.0);

  IBICircularBuffer *zero = nullptr;
  IBICircularBuffer_init(&zero, 0);
  ASSERT_NE(zero, nullptr);
  // With capacity 0 there is no slot to write to, so the push must leave the buffer empty.
  IBICircularBuffer_pushIBI(zero, IbiStruct{1.0, 1.0f, 0});
  EXPECT_EQ(IBICircularBuffer_actualDimension(zero), 0);
  IBICircularBuffer_dealloc(zero);
}

TEST_F(IBIManagerTest, RawFileRowsAreSecondsSinceTheRunStart) {
  IBIManager_setStartingTimestamp(manager, 1000.0);
  IBICircularBuffer *raw = manager->rawBuffer;
  raw->fileEnabled = 1;
  ASSERT_EQ(IBICircularBuffer_setFilePath(raw, 0, "%s/%.5f_IBI.dat", dir.c_str(), 1000.0), 1);
  IBIManager_addRawIbiWithValidity(manager, 0, 0.8f);
  IBIManager_addRawIbiWithValidity(manager, 2, 0.75f);
  IBIManager_flushToFile(manager);
  // The flagged interval is written as well, and it advances the time: 0.8 + 0.75 = 1.55. The rows
  // carry no validity code.
  EXPECT_EQ(readFile(dir / "1000.00000_IBI.dat"),
            "1000.000000, IBI1\n"
            "0.800000,0.800000\n"
            "1.550000,0.750000\n");
  IBIManager_flushToFile(manager);  // nothing new: no repeated rows or header
  // One header and two rows of 18 bytes each make 54.
  EXPECT_EQ(readFile(dir / "1000.00000_IBI.dat").size(), 54u);
}

TEST_F(IBIManagerTest, GoodBufferWritesBothFilesEveryThirtyAndRRGoesToItsSecondary) {
  IBIManager_setStartingTimestamp(manager, 1000.0);
  IBICircularBuffer *good = manager->goodBuffer;
  good->fileEnabled = 1;
  ASSERT_EQ(IBICircularBuffer_setFilePath(good, 0, "%s/%.5f_IBI_GOOD.dat", dir.c_str(), 1000.0), 1);
  ASSERT_EQ(IBICircularBuffer_setFilePath(good, 1, "%s/IBI", dir.c_str()), 1);
  settle(0.8f);
  // After settling, three intervals are held and 29 reach the good buffer, one short of the 30
  // that trigger a write.
  for (int i = 0; i < 3 + 29; ++i) IBIManager_addRawIbiWithValidity(manager, 0, 0.8f);
  EXPECT_EQ(good->writeIndex, 29);
  EXPECT_FALSE(fs::exists(dir / "IBI"));  // rows since the last multiple of 30 wait
  IBIManager_addRawIbiWithValidity(manager, 0, 0.8f);
  const std::string primary = readFile(dir / "1000.00000_IBI_GOOD.dat");
  const std::string secondary = readFile(dir / "IBI");
  EXPECT_EQ(primary.substr(0, 18), "1000.000000, IBI1\n");
  EXPECT_EQ(secondary.substr(0, 17), "1000.000000, IBI\n");
  // The headers differ (IBI1 in the primary, IBI in the secondary, so 18 and 17 bytes), but the
  // rows after them must be identical.
  EXPECT_EQ(primary.substr(18), secondary.substr(17));
  std::istringstream rows(secondary.substr(17));
  std::string row;
  int n = 0;
  while (std::getline(rows, row)) {
    double since = 0.0, ibi = 0.0;
    ASSERT_EQ(std::sscanf(row.c_str(), "%lf,%lf", &since, &ibi), 2) << row;
    EXPECT_NEAR(since, (13 + n) * 0.8, 1e-5) << n;  // seconds since the run start at the interval's end
    EXPECT_EQ(ibi, 0.8);
    EXPECT_EQ(row, row.substr(0, row.find(',')) + ",0.800000");
    ++n;
  }
  EXPECT_EQ(n, 30);

  IBIManager *rr = nullptr;
  IBIManager_init(&rr, 0);
  IBIManager_setStartingTimestamp(rr, 1000.0);
  rr->rawBuffer->fileEnabled = 1;
  ASSERT_EQ(IBICircularBuffer_setFilePath(rr->rawBuffer, 1, "%s/RR", dir.c_str()), 1);
  // 0.828125 is 53/64, exact in binary, so the six printed decimals match without rounding.
  IBIManager_addRawRR(rr, 2.5f, 0.828125f);
  IBIManager_flushToFile(rr);
  EXPECT_EQ(readFile(dir / "RR"), "1000.000000, IBI\n2.500000,0.828125\n");
  IBIManager_dealloc(rr);
}

TEST_F(IBIManagerTest, WrapToSlotZeroFlushesAndUnopenableFilesKeepRowsWaiting) {
  IBICircularBuffer *b = manager->rawBuffer;
  b->startTime = 10.0;
  b->fileEnabled = 1;
  ASSERT_EQ(IBICircularBuffer_setFilePath(b, 0, "%s/missing/raw.dat", dir.c_str()), 1);
  // Slot 2040 is a multiple of 30 and the next one, 2070, lies beyond the capacity of 2048. Eight
  // pushes therefore reach the wrap to slot 0 without another periodic write on the way.
  b->writeIndex = b->flushIndex = 2040;
  for (int i = 0; i < 8; ++i) IBICircularBuffer_pushIBIWithValidity(b, 0, 1.0f, 11.0 + i);
  EXPECT_EQ(b->writeIndex, 0);
  EXPECT_EQ(b->flushIndex, 2040);  // could not open: the rows wait
  EXPECT_EQ(b->headerWritten, 0);  // and so does the header

  fs::create_directories(dir / "missing");
  // The waiting rows run from slot 2040 through 2047 with the write index already at 0, so the
  // flush has to handle a write index smaller than the flush index.
  IBICircularBuffer_flushToFile(b);
  EXPECT_EQ(b->flushIndex, 0);
  EXPECT_EQ(b->headerWritten, 1);
  std::string expected = "10.000000, IBI1\n";
  for (int i = 0; i < 8; ++i) {
    char row[32];
    std::snprintf(row, sizeof row, "%.6f,%.6f\n", 1.0 + i, 1.0);
    expected += row;
  }
  EXPECT_EQ(readFile(dir / "missing" / "raw.dat"), expected);
}

TEST_F(IBIManagerTest, TooLongPathIsRefusedNotCut) {
  IBICircularBuffer *b = manager->rawBuffer;
  const std::string folder(240, 'd');
  tavric_test::captureMessages();
  // The text would be 240 + 1 + 16 + 8 = 265 bytes. The call must return 0 and leave the stored
  // path empty rather than keep a shortened one that names another file.
  EXPECT_EQ(IBICircularBuffer_setFilePath(b, 0, "%s/%.5f_IBI.dat", folder.c_str(), 1712345678.12345), 0);
  const std::string out = tavric_test::capturedMessages();
  EXPECT_NE(out.find("does not fit"), std::string::npos) << out;
  EXPECT_EQ(b->primaryPath[0], '\0');
  // 251 + 4 = 255 bytes is the longest path tested that fits.
  EXPECT_EQ(IBICircularBuffer_setFilePath(b, 1, "%s/IBI", std::string(251, 'e').c_str()), 1);  // 255 bytes fit
  EXPECT_EQ(std::string(b->secondaryPath).size(), 255u);
}

// With hrvEnabled, the analysis runs on the first interval ending more than
// 300 s after the start and then every 300 s; the window is the good buffer's
// last 300 s. A 0.25 Hz rhythm in the intervals puts the power in HF.
TEST_F(IBIManagerTest, HrvTriggerEveryFiveMinutesOfBeatTime) {
  IBIManager_setStartingTimestamp(manager, 1000.0);
  manager->hrvEnabled = 1;
  double t = 0.0;
  std::vector<double> ends;
  // 700 s is enough for triggers just after 300 s and 600 s but ends well before a third, hence
  // exactly two calls.
  while (t < 700.0) {
    // A swing of 0.05 s around 1 s stays well inside the ratio band, so the rhythm itself causes
    // no rejections once the reference has settled.
    const float ibi = static_cast<float>(1.0 + 0.05 * std::sin(2 * 3.14159265358979323846 * 0.25 * t));
    IBIManager_addRawIbiWithValidity(manager, 0, ibi);
    t += ibi;
    ends.push_back(manager->currentTime);
  }
  ASSERT_EQ(sink.hrv.size(), 2u);
  double first = 0.0;
  for (double e : ends) {
    // Repeats the trigger condition, strictly more than 300 s after the start, to find the
    // interval that set off the first analysis.
    if (e > 1300.0) {
      first = e;
      break;
    }
  }
  const HrvCall &a = sink.hrv[0];
  EXPECT_DOUBLE_EQ(a.windowStart, first - 300.0);
  EXPECT_EQ(a.windowSeconds, 300);
  EXPECT_EQ(a.zero, 0);
  EXPECT_EQ(a.zero2, 0.0);
  int inWindow = 0;
  // Both ends of the window count, including the interval that triggered the analysis.
  for (const Reported &r : sink.ibis) inWindow += (r.time >= first - 300.0 && r.time <= first);
  EXPECT_EQ(a.count, inWindow);
  EXPECT_NEAR(a.meanHr, 60.0f, 0.5f);
  EXPECT_GT(a.hf, a.lf);
  EXPECT_GT(a.hf, 0.0);
  EXPECT_DOUBLE_EQ(a.lfPlusHf, a.lf + a.hf);
  // Strictly greater, because the second run waits for an interval ending more than 300 s after
  // the first trigger, not for a fixed 300 s grid.
  EXPECT_GT(sink.hrv[1].windowStart - a.windowStart, 300.0);
  EXPECT_NEAR(manager->lastHrvTime, sink.hrv[1].windowStart + 300.0, 1e-9);
}

TEST_F(IBIManagerTest, AddingIntervalsWithoutFilesAllocatesNothing) {
  IBIManager_setStartingTimestamp(manager, 1000.0);
  // Reserved before the counting scope opens, so that growth of the test's own vector is not
  // counted as an allocation by the manager.
  sink.ibis.reserve(4096);
  tavric_test::AllocationScope scope;
  // 3000 intervals exceed the raw buffer's 2048 slots, so wrapping is covered too. Each flag costs
  // itself and three held intervals, leaving 46 of 50 reported per block once the reference has
  // settled.
  for (int i = 0; i < 3000; ++i) IBIManager_addRawIbiWithValidity(manager, i % 50 == 0 ? 2 : 0, 0.8f);
  EXPECT_EQ(scope.count(), 0);
  EXPECT_GT(sink.ibis.size(), 2000u);
}

// Uses no fixture, since no manager is needed. The add function that returns a code answers null
// with IBI_IMPLAUSIBLE, and the dimension query answers 0.
TEST(IBIManagerNull, OperationsIgnoreNull) {
  EXPECT_EQ(IBIManager_addRawIbiWithValidity(nullptr, 0, 0.8f), IBI_IMPLAUSIBLE);
  IBIManager_addRawRR(nullptr, 1.0f, 1.0f);
  IBIManager_addRawIbi(nullptr, 1.0f);
  IBIManager_flushToFile(nullptr);
  IBIManager_setStartingTimestamp(nullptr, 1.0);
  IBICircularBuffer_flushToFile(nullptr);
  IBICircularBuffer_shrinkBufferToLastSeconds(nullptr, 1.0f);
  EXPECT_EQ(IBICircularBuffer_actualDimension(nullptr), 0);
}

}  // namespace
