// The whole-record rule every file writer of the library relies on: a write
// the disk stops part-way leaves only whole records, says how many, and the
// next write lines up after them. A file-size limit stops a write at a chosen
// byte, as a disk filling up does.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "tavric/platform/whole_record_writer_internal.h"

namespace fs = std::filesystem;
using tavric::platform::RecordBounds;
using tavric::platform::RecordsWritten;
using tavric::platform::WholeRecordWriter;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavric_whole_record_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using tavric_test::FileSizeLimit;

// Records as the writers make them: bytes and where each record ends.
struct Records {
  std::string bytes;
  std::vector<uint16_t> ends;
};

Records rows(const std::vector<std::string> &lines) {
  Records r;
  for (const std::string &line : lines) {
    r.bytes += line;
    r.ends.push_back(static_cast<uint16_t>(r.bytes.size()));
  }
  return r;
}

Records packets(int count, size_t size) {
  Records r;
  for (int i = 0; i < count; ++i) r.bytes += std::string(size, static_cast<char>('A' + i));
  return r;
}

struct CutCase {
  const char *label;
  Records records;
  size_t fixedSize;  // 0: records end at records.ends
  size_t stopAt;     // bytes of the write that fit under the limit
  size_t keptRecords;
  size_t keptBytes;
};

TEST(WholeRecordWriter, AWriteStoppedPartWayKeepsWholeRecordsOnlyAndTheNextLinesUpAfterThem) {
  const std::string existing = "0.000000, IBI1\n";  // what earlier writes left, never touched
  const CutCase cases[] = {
      {"fixed records, stopped inside the second", packets(3, 21), 21, 30, 1, 21},
      {"fixed records, a short last one never counts whole", Records{packets(3, 21).bytes.substr(0, 50), {}}, 21, 49, 2,
       42},
      {"rows, stopped on a row boundary", rows({"0.800,0.800\n", "1.600,0.800\n", "12.400,1.025\n"}), 0, 24, 2, 24},
      {"rows, stopped inside the first", rows({"0.800,0.800\n", "1.600,0.800\n"}), 0, 5, 0, 0},
      {"one record (a MET row with its header), stopped inside",
       rows({"unix timestamp UTC, MET\n1500000060, 1.000\n"}), 0, 30, 0, 0},
      {"fixed records, stopped before the first byte", packets(2, 4), 4, 0, 0, 0},
  };
  for (const CutCase &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("records");
    std::ofstream(path, std::ios::binary) << existing;
    WholeRecordWriter file;
    ASSERT_TRUE(file.open(path.c_str(), "ab"));
    EXPECT_TRUE(file.unbuffered());
    const RecordBounds bounds = c.fixedSize > 0 ? RecordBounds::fixed(c.fixedSize) : RecordBounds::at(c.records.ends);
    RecordsWritten outcome;
    {
      FileSizeLimit limit(existing.size() + c.stopAt);
      ASSERT_TRUE(limit.active());
      outcome = file.write(c.records.bytes.data(), c.records.bytes.size(), bounds);
    }
    EXPECT_EQ(outcome.error, EFBIG);
    EXPECT_EQ(outcome.cutError, 0);
    EXPECT_EQ(outcome.records, c.keptRecords);
    EXPECT_EQ(outcome.bytes, c.keptBytes);
    EXPECT_EQ(readFile(path), existing + c.records.bytes.substr(0, c.keptBytes));

    const std::string next = "next\n";
    const RecordsWritten resumed = file.write(next.data(), next.size(), RecordBounds::fixed(next.size()));
    EXPECT_EQ(resumed.error, 0);
    EXPECT_EQ(resumed.records, 1u);
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(readFile(path), existing + c.records.bytes.substr(0, c.keptBytes) + next);
  }
}

// A device can be neither measured nor cut: what the stream says it took is
// all there is, and nothing replaces what the name points at.
TEST(WholeRecordWriter, OnAFullDeviceNothingIsCountedKept) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string path = dir.file("records");
  fs::create_symlink("/dev/full", path);
  WholeRecordWriter file;
  ASSERT_TRUE(file.open(path.c_str(), "ab"));
  const Records r = packets(4, 21);
  const RecordsWritten outcome = file.write(r.bytes.data(), r.bytes.size(), RecordBounds::fixed(21));
  EXPECT_EQ(outcome.error, ENOSPC);
  EXPECT_EQ(outcome.records, 0u);
  EXPECT_EQ(outcome.bytes, 0u);
  EXPECT_EQ(outcome.cutError, 0);
  EXPECT_EQ(file.keepOfLastWrite(0), 0) << "nothing to cut on a device";
  file.close();
  EXPECT_TRUE(fs::is_symlink(path));
}

// Two files taking the same rows must agree on which went out: the one that
// took more is cut back to the rows both hold.
TEST(WholeRecordWriter, KeepOfLastWriteCutsBackToWhatAnotherFileTook) {
  TempDir dir;
  const std::string path = dir.file("rows");
  std::ofstream(path, std::ios::binary) << "header\n";
  WholeRecordWriter file;
  ASSERT_TRUE(file.open(path.c_str(), "a"));
  const Records r = rows({"0.800,0.800\n", "1.600,0.800\n", "2.400,0.800\n"});
  ASSERT_EQ(file.write(r.bytes.data(), r.bytes.size(), RecordBounds::at(r.ends)).records, 3u);
  EXPECT_EQ(file.keepOfLastWrite(r.ends[0]), 0);
  EXPECT_EQ(readFile(path), "header\n0.800,0.800\n");
  EXPECT_EQ(file.keepOfLastWrite(r.ends[0]), 0) << "a file that already agrees is left alone";
  const Records more = rows({"1.600,0.800\n"});
  ASSERT_EQ(file.write(more.bytes.data(), more.bytes.size(), RecordBounds::at(more.ends)).error, 0);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(readFile(path), "header\n0.800,0.800\n1.600,0.800\n");
}

// The packet log keeps its stream in a public record: a writer attached to it
// writes but never closes it; a stream released from a writer is the
// caller's. Failures to open say why, and an unopened writer writes nothing.
TEST(WholeRecordWriter, OwnsOnlyTheStreamsItKeeps) {
  TempDir dir;
  const std::string path = dir.file("log");
  WholeRecordWriter opener;
  ASSERT_TRUE(opener.open(path.c_str(), "ab"));
  FILE *stream = opener.release();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(opener.stream(), nullptr);
  EXPECT_EQ(opener.close(), 0);
  {
    WholeRecordWriter attached;
    attached.attach(stream);
    EXPECT_EQ(attached.write("abc", 3, RecordBounds::fixed(3)).records, 1u);
  }  // its destructor must not close the stream
  EXPECT_EQ(std::fwrite("def", 1, 3, stream), 3u);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(readFile(path), "abcdef");

  WholeRecordWriter missing;
  EXPECT_FALSE(missing.open(dir.file("no/such/folder").c_str(), "ab"));
  EXPECT_EQ(missing.openError(), ENOENT);
  EXPECT_EQ(missing.write("abc", 3, RecordBounds::fixed(3)).error, EBADF);
  EXPECT_EQ(missing.close(), 0);
}

}  // namespace
