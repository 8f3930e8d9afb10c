// The ways a split can fail, and what each leaves behind. The ordinary
// splits are exercised through the host entry point in the JVM tests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavric/bridge/archive_chunking_internal.h"

namespace {

namespace fs = std::filesystem;
using tavric::bridge::chunkFile;
using tavric::bridge::ChunkResult;

class Chunking : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavric_chunk_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    source_ = root_ / "archive.zip";
    std::ofstream(source_, std::ios::binary) << std::string(2500, 'x');
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(root_ / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string out() const { return (root_ / "out").string(); }

  fs::path root_, source_;
};

TEST_F(Chunking, RefusedArgumentsWriteNothingAndKeepTheSource) {
  const std::string folder = out();
  // Paths of exactly 160 characters: "<folder>/<name>.zip".
  const std::string tooLong(160 - folder.size() - 5, 'n');
  struct Case {
    int chunk;
    std::string name;
    ChunkResult result;
  } cases[] = {
      {0, "a", ChunkResult::kBadArguments},
      {-1000, "a", ChunkResult::kBadArguments},
      {1000, tooLong, ChunkResult::kPathTooLong},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chunk);
    EXPECT_EQ(chunkFile(source_.c_str(), c.chunk, folder.c_str(), c.name.c_str()), c.result);
    EXPECT_TRUE(outputs().empty());
    EXPECT_EQ(fs::file_size(source_), 2500u);
  }
  EXPECT_EQ(chunkFile(nullptr, 10, folder.c_str(), "a"), ChunkResult::kBadArguments);
  EXPECT_EQ(chunkFile(source_.c_str(), 10, nullptr, "a"), ChunkResult::kBadArguments);
  EXPECT_EQ(chunkFile(source_.c_str(), 10, folder.c_str(), nullptr), ChunkResult::kBadArguments);
}

TEST_F(Chunking, ANameThatOnlyFitsUpToPart99IsRefusedBeforeAnyPartIsWritten) {
  const std::string folder = out();
  const std::string name(159 - folder.size() - 5, 'n');  // ".zip" and ".z99" fit in 159, ".z100" does not
  EXPECT_EQ(chunkFile(source_.c_str(), 25, folder.c_str(), name.c_str()), ChunkResult::kPathTooLong);
  EXPECT_TRUE(outputs().empty());
  EXPECT_TRUE(fs::exists(source_));
  // 99 full parts still fit.
  std::ofstream(source_, std::ios::binary) << std::string(99 * 25 + 3, 'y');
  EXPECT_EQ(chunkFile(source_.c_str(), 25, folder.c_str(), name.c_str()), ChunkResult::kDone);
  EXPECT_EQ(outputs().size(), 100u);
  EXPECT_FALSE(fs::exists(source_));
}

TEST_F(Chunking, PartsNamedLikeTheSourceWouldDestroyItAndAreRefused) {
  const std::string folder = root_.string();
  EXPECT_EQ(chunkFile(source_.c_str(), 1000, folder.c_str(), "archive"), ChunkResult::kOverwritesSource);
  const fs::path numbered = root_ / "archive.z01";
  fs::rename(source_, numbered);
  EXPECT_EQ(chunkFile(numbered.c_str(), 1000, folder.c_str(), "archive"), ChunkResult::kOverwritesSource);
  EXPECT_EQ(fs::file_size(numbered), 2500u);
}

TEST_F(Chunking, AReadErrorKeepsTheSource) {
  // Reading a directory fails after it opened; taken for the end of the
  // file, it would have been "split" into an empty part and deleted.
  const fs::path dir = root_ / "folder.zip";
  fs::create_directory(dir);
  EXPECT_EQ(chunkFile(dir.c_str(), 1000, out().c_str(), "a"), ChunkResult::kReadFailed);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(outputs().empty());
}

TEST_F(Chunking, AFailedWriteKeepsTheSource) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char *part;  // the part that lands on a full disk
    std::vector<std::string> written;
  } cases[] = {{"a.z02", {"a.z01", "a.z02"}}, {"a.zip", {"a.z01", "a.z02", "a.zip"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.part);
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    fs::create_symlink("/dev/full", root_ / "out" / c.part);
    EXPECT_EQ(chunkFile(source_.c_str(), 1000, out().c_str(), "a"), ChunkResult::kPartNotWritten);
    EXPECT_EQ(fs::file_size(source_), 2500u);
    EXPECT_EQ(outputs(), c.written);
  }
}

TEST_F(Chunking, APartThatCannotBeOpenedKeepsTheSource) {
  const std::string missing = (root_ / "no_such_folder").string();
  EXPECT_EQ(chunkFile(source_.c_str(), 1000, missing.c_str(), "a"), ChunkResult::kPartNotWritten);
  EXPECT_EQ(fs::file_size(source_), 2500u);
}

TEST_F(Chunking, AMissingSourceWritesNothing) {
  EXPECT_EQ(chunkFile((root_ / "missing.zip").c_str(), 1000, out().c_str(), "a"), ChunkResult::kSourceUnreadable);
  EXPECT_TRUE(outputs().empty());
}


#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHUNKING_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CHUNKING_TEST_UNDER_ASAN 1
#endif

// The sanitizer reserves terabytes of shadow memory, so no address-space
// limit can be set under it.
#ifndef CHUNKING_TEST_UNDER_ASAN
// A host may pass a chunk size far beyond the archive; the split must cost the
// archive's size in memory, not the chunk's. Under an address-space limit of
// 256 MiB a 2 GiB part buffer cannot be had, so the split only succeeds when
// the buffer follows the archive.
TEST_F(Chunking, AHugeChunkSizeOnASmallArchiveNeedsOnlyTheArchivesMemory) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit;
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 256u << 20;
    ::setrlimit(RLIMIT_AS, &limit);
    const ChunkResult result = chunkFile(source_.c_str(), INT_MAX, out().c_str(), "a");
    ::_exit(result == ChunkResult::kDone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(outputs(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(fs::file_size(root_ / "out" / "a.zip"), 2500u);
  EXPECT_FALSE(fs::exists(source_));
}
#endif

}  // namespace
