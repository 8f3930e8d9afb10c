// The raw packet log: block-wise growth, record order, appending runs, and
// what happens when the log cannot or may not be opened.
#include "tavric/recording/packet_saver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "support/alloc_counter.h"

namespace fs = std::filesystem;

namespace {

using Record = std::array<uint8_t, TAVRIC_PACKET_RECORD_SIZE>;

// Gives each test its own folder and removes it with everything in it at the end. If the folder
// cannot be made the path stays empty, which the fixture's SetUp turns into a failure.
class LogDir {
 public:
  LogDir() {
    std::string pattern = (fs::temp_directory_path() / "tavric-packet-saver-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real name only after it succeeds.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~LogDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string log(const std::string &device, const std::string &run) const {
    return path_ + "/" + device + "_" + run + ".log";
  }

 private:
  std::string path_;
};

// A file that does not exist reads as empty, so a size of 0 alone does not show that a log was
// created.
std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The run header starts with '4'; device packets carry their number so order shows.
Record header() {
  Record r{};
  r[0] = 0x34;
  // Fills bytes 1 to 20 with 0xA1 to 0xB4.
  for (size_t i = 1; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0xA0 + i);
  return r;
}
// Byte 0 cycles through 0 to 3 and so never looks like the header's 0x34. The rest count up from n
// * 7 + 1, wrapping at 256: packet(1) starts 1, 8, 9 and packet(2) starts 2, 15, 16, so swapped
// neighbours show up in a comparison.
Record packet(unsigned n) {
  Record r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(n * 7 + i);
  r[0] = static_cast<uint8_t>(n % 4);
  return r;
}

std::vector<uint8_t> concat(const std::vector<Record> &records) {
  std::vector<uint8_t> bytes;
  for (const Record &r : records) bytes.insert(bytes.end(), r.begin(), r.end());
  return bytes;
}

// Records passed to add are also kept in written, in order, so concat(written) is what the file
// should hold once everything is flushed. Tests that expect records to be dropped call
// PacketSaver_addPacket directly and leave written alone.
class PacketSaverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  void TearDown() override { PacketSaver_dealloc(saver); }
  // May be called again with a live saver; the same pointer is handed back to PacketSaver_init,
  // which has to deal with the earlier run first.
  void open(const std::string &run = "run1") { PacketSaver_init(&saver, dir.path().c_str(), "A1B2C3", run.c_str()); }
  void add(const Record &r) {
    PacketSaver_addPacket(saver, r.data());
    written.push_back(r);
  }
  std::vector<uint8_t> log(const std::string &run = "run1") const { return readFile(dir.log("A1B2C3", run)); }

  LogDir dir;
  PacketSaver *saver = nullptr;
  std::vector<Record> written;
};

TEST_F(PacketSaverTest, FileGrowsByWholeBlocksOfThirtyTwoRecords) {
  open();
  ASSERT_NE(saver->file, nullptr);
  EXPECT_EQ(std::string(saver->path), dir.log("A1B2C3", "run1"));
  EXPECT_TRUE(fs::exists(saver->path));
  add(header());
  // The header and 30 packets make 31 records, one short of a block, so nothing may have reached
  // the file yet.
  for (unsigned n = 1; n <= 30; ++n) add(packet(n));
  EXPECT_EQ(log().size(), 0u);
  add(packet(31));  // the 32nd record
  EXPECT_EQ(log(), concat(written));
  // 32 records of 21 bytes.
  EXPECT_EQ(log().size(), 672u);
  EXPECT_EQ(log()[0], 0x34);
  // Another 31 records leave the second block one short; packet 63 completes it and takes the file
  // to 2 * 672 = 1344 bytes.
  for (unsigned n = 32; n <= 62; ++n) add(packet(n));
  EXPECT_EQ(log().size(), 672u);
  add(packet(63));
  EXPECT_EQ(log().size(), 1344u);
  EXPECT_EQ(log(), concat(written));
  EXPECT_EQ(saver->fill, 0u);
  EXPECT_EQ(saver->activeBlock, 0);
}

// Eleven records are far from a full block, so only the close can bring their 11 * 21 = 231 bytes
// to the file.
TEST_F(PacketSaverTest, PartialBlockReachesTheFileOnFlushAndClose) {
  open();
  add(header());
  for (unsigned n = 1; n <= 10; ++n) add(packet(n));
  EXPECT_EQ(log().size(), 0u);
  PacketSaver_flushAndCloseFile(saver);
  EXPECT_EQ(saver->file, nullptr);
  EXPECT_EQ(log().size(), 231u);
  EXPECT_EQ(log(), concat(written));
  // closing again, adding to a closed log and releasing it write nothing more
  PacketSaver_flushAndCloseFile(saver);
  PacketSaver_addPacket(saver, packet(99).data());
  PacketSaver_dealloc(saver);
  // TearDown releases whatever saver points at, so the pointer must be cleared after a release in
  // the test body.
  saver = nullptr;
  EXPECT_EQ(log().size(), 231u);
}

// The first run has 41 records, 32 written as a block and 9 at the close; the second adds 4. As
// written is not cleared in between, the comparison covers both runs in order.
TEST_F(PacketSaverTest, RunsWithTheSameNamesAppendToOneFile) {
  open();
  add(header());
  for (unsigned n = 1; n <= 40; ++n) add(packet(n));
  PacketSaver_flushAndCloseFile(saver);
  open();  // closes nothing twice: the file is already closed
  add(header());
  for (unsigned n = 1; n <= 3; ++n) add(packet(100 + n));
  PacketSaver_flushAndCloseFile(saver);
  EXPECT_EQ(log().size(), (41u + 4u) * 21u);
  EXPECT_EQ(log(), concat(written));
}

// A new run must not lose the last, partly filled block of the previous one.
TEST_F(PacketSaverTest, CreatingTheSaverAgainWritesThePendingRecords) {
  open("run1");
  add(header());
  for (unsigned n = 1; n <= 36; ++n) add(packet(n));
  const std::vector<Record> firstRun = written;
  // Run1 has 37 records at this point, 32 in the file and 5 still pending. Nothing closes it
  // explicitly, so this second init must write those 5 before it moves to the new path.
  open("run2");
  EXPECT_EQ(log("run1"), concat(firstRun));
  EXPECT_EQ(log("run1").size(), 37u * 21u);
  written.clear();
  add(header());
  PacketSaver_dealloc(saver);  // releasing writes the pending record as well
  saver = nullptr;
  EXPECT_EQ(log("run2"), concat(written));
}

// The raw bytes skip the block, so they land in the file ahead of the header that was added first;
// the header follows only when the log is closed.
TEST_F(PacketSaverTest, FlushPacketWritesStraightThrough) {
  open();
  add(header());
  const uint8_t raw[5] = {9, 8, 7, 6, 5};
  PacketSaver_flushPacket(saver, raw, sizeof raw);
  EXPECT_EQ(log(), std::vector<uint8_t>(raw, raw + 5));
  PacketSaver_flushAndCloseFile(saver);
  std::vector<uint8_t> expected(raw, raw + 5);
  const Record h = header();
  expected.insert(expected.end(), h.begin(), h.end());
  EXPECT_EQ(log(), expected);
  PacketSaver_flushPacket(saver, raw, sizeof raw);  // closed: dropped
  EXPECT_EQ(log(), expected);
}

TEST_F(PacketSaverTest, UnopenableLogDropsRecordsAndSaysSoOnce) {
  const std::string missing = dir.path() + "/no/such/folder";
  tavric_test::captureMessages();
  PacketSaver_init(&saver, missing.c_str(), "A1B2C3", "run1");
  const std::string atInit = tavric_test::capturedMessages();
  ASSERT_NE(saver, nullptr);
  EXPECT_EQ(saver->file, nullptr);
  EXPECT_NE(atInit.find("[PacketSaver_init] Unable to open file " + missing + "/A1B2C3_run1.log"), std::string::npos)
      << atInit;
  tavric_test::captureMessages();
  // 100 records would fill three blocks, so this also passes the points where a block would be
  // written, and each must stay silent without a file.
  for (unsigned n = 0; n < 100; ++n) PacketSaver_addPacket(saver, packet(n).data());
  PacketSaver_flushPacket(saver, "x", 1);
  PacketSaver_flushAndCloseFile(saver);
  EXPECT_EQ(tavric_test::capturedMessages(), "");
  EXPECT_FALSE(fs::exists(missing));
}

// Texts and the composed path live in 256-byte fields; one that does not fit
// is refused, never cut into a path that names a different file.
TEST_F(PacketSaverTest, TextsOrPathThatDoNotFitAreRefused) {
  const std::string folder = dir.path();
  // Length of the composed path without the run name, so a run name of 255 - fixed characters
  // gives a path of exactly 255 bytes, which with its terminator fills the 256-byte field.
  const size_t fixed = folder.size() + std::string("/A1B2C3_.log").size();
  // Also keeps the subtractions below from wrapping, as size_t has no negative values.
  ASSERT_LT(fixed, 200u);
  struct Case {
    const char *name;
    std::string folder, device, run;
    bool accepted;
  };
  const Case cases[] = {
      {"path of 255 bytes fits", folder, "A1B2C3", std::string(255 - fixed, 'r'), true},
      {"path of 256 bytes", folder, "A1B2C3", std::string(256 - fixed, 'r'), false},
      {"run name of 300 bytes", folder, "A1B2C3", std::string(300, 'r'), false},
      {"device name of 256 bytes", folder, std::string(256, 'd'), "run1", false},
      {"folder of 400 bytes", folder + "/" + std::string(399, 'f'), "A1B2C3", "run1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tavric_test::captureMessages();
    PacketSaver_init(&saver, c.folder.c_str(), c.device.c_str(), c.run.c_str());
    // 40 records are more than one block, so an accepted case covers both the block write and the
    // remaining 8 records at the close.
    for (unsigned n = 0; n < 40; ++n) PacketSaver_addPacket(saver, packet(n).data());
    PacketSaver_flushAndCloseFile(saver);
    const std::string out = tavric_test::capturedMessages();
    ASSERT_NE(saver, nullptr);
    // Counts the entries directly inside the folder, which is why an accepted case removes its log
    // below: a leftover would be counted against the next refused case.
    const size_t logs = static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    if (c.accepted) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(std::string(saver->path), c.folder + "/" + c.device + "_" + c.run + ".log");
      EXPECT_EQ(readFile(saver->path).size(), 40u * 21u);
      EXPECT_EQ(logs, 1u);
      fs::remove(saver->path);
    } else {
      EXPECT_EQ(saver->path[0], '\0');
      EXPECT_EQ(logs, 0u);
      // one line, said at creation only
      EXPECT_EQ(out.find("[PacketSaver_init] Path "), 0u) << out;
      // The first newline is also the last character, so exactly one line was said, even though 40
      // records were then dropped.
      EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
      EXPECT_NE(out.find("does not fit in 256 bytes"), std::string::npos);
    }
  }
}

// The device ID comes from the wristband's advertisement and the run name
// from the host: neither may steer the log out of its folder, nor name it
// with control characters.
TEST_F(PacketSaverTest, NamesWithSeparatorsDotDotOrControlCharactersAreRefused) {
  // The logs go one level below the temporary folder so that a name climbing out, such as
  // ../A1B2C3, would still land where the scan after the loop looks.
  const std::string logs = dir.path() + "/logs";
  fs::create_directories(logs + "/sub");
  const struct {
    const char *device, *run;
  } cases[] = {{"../A1B2C3", "run1"},
               {"A1B2C3", "../../run1"},
               {"A1/B2", "run1"},
               {"A1B2C3", "sub/run1"},
               {"..", "run1"},
               {"A1B2C3", ".."},
               {"A1\\B2", "run1"},
               {"A1B2C3", "run..1"},
               // a control character would make the name list as two lines, or as something else
               {"A1\nB2", "run1"},
               {"A1B2C3", "run\r1"},
               {"A1\x1b[2J", "run1"},
               {"A1B2C3", "run\x7f"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << " " << c.run);
    tavric_test::captureMessages();
    PacketSaver_init(&saver, logs.c_str(), c.device, c.run);
    for (unsigned n = 0; n < 40; ++n) PacketSaver_addPacket(saver, packet(n).data());
    PacketSaver_flushAndCloseFile(saver);
    const std::string out = tavric_test::capturedMessages();
    ASSERT_NE(saver, nullptr);
    EXPECT_EQ(saver->file, nullptr);
    EXPECT_EQ(saver->path[0], '\0');
    // The same opening is expected whether the device or the run name is at fault.
    EXPECT_EQ(out.find("[PacketSaver_init] Device name "), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
  // Walks from the parent of the log folder; only the directories made above may be there after
  // all refused cases.
  for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.is_directory()) << "a log was written at " << entry.path();
  }
  // Dots elsewhere are a plain name.
  PacketSaver_init(&saver, logs.c_str(), "A1B2C3", "run.1");
  PacketSaver_addPacket(saver, packet(1).data());
  PacketSaver_flushAndCloseFile(saver);
  // One record of 21 bytes shows that the same saver still works after the refusals.
  EXPECT_EQ(readFile(logs + "/A1B2C3_run.1.log").size(), 21u);
}

// A null folder still yields a saver, just one without a file, and the calls after it must return
// without touching anything.
TEST_F(PacketSaverTest, NullArgumentsAreHarmless) {
  tavric_test::captureMessages();
  PacketSaver_init(&saver, nullptr, "A1B2C3", "run1");
  const std::string out = tavric_test::capturedMessages();
  ASSERT_NE(saver, nullptr);
  EXPECT_EQ(saver->file, nullptr);
  EXPECT_NE(out.find("packets are not logged"), std::string::npos);
  PacketSaver_addPacket(saver, nullptr);
  PacketSaver_addPacket(nullptr, packet(1).data());
  PacketSaver_flushPacket(nullptr, "x", 1);
  PacketSaver_flushAndCloseFile(nullptr);
  PacketSaver_dealloc(nullptr);
  PacketSaver_init(nullptr, "a", "b", "c");
  // The null record passed above must not have been counted as pending.
  EXPECT_EQ(saver->fill, 0u);
}

TEST_F(PacketSaverTest, AddingAPacketAllocatesNothing) {
  open();
  for (unsigned n = 0; n < 64; ++n) add(packet(n));  // the first block write sets up stdio's buffer
  tavric_test::AllocationScope scope;
  // Calls the saver directly because add would grow written and be counted. 640 records make 20
  // full blocks, so the block writes are measured along with the plain copies.
  for (unsigned n = 0; n < 640; ++n) PacketSaver_addPacket(saver, packet(n).data());
  EXPECT_EQ(scope.count(), 0);
}

}  // namespace
