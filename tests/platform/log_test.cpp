// The log sink: one handler for every message, a level below which nothing
// is formatted, and a default that keeps the messages where they always went
// (standard output; the host glue's to the system log, standard error here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavric/platform/log.h"

namespace {

// Sends messages through the log sink and checks which of them arrive, in what form and where. The
// first tests install a handler that copies each message into a vector owned by the test; the last
// one goes back to the default handler and reads the two standard streams instead. Handler and
// level outlast a single test, so the fixture sets a known level before each one and restores both
// afterwards.
struct Message {
  int level;
  std::string tag, text;
};

void collect(void *userData, int level, const char *tag, const char *text) {
  static_cast<std::vector<Message> *>(userData)->push_back({level, tag, text});
}

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override { level_ = tavric_setLogLevel(TAVRIC_LOG_INFO); }
  void TearDown() override {
    tavric_setLogHandler(nullptr, nullptr);
    tavric_setLogLevel(level_);
  }
  int level_ = 0;
};

TEST_F(LogSink, AHandlerGetsLevelTagAndOneLineAtOrAboveTheLevel) {
  std::vector<Message> got;
  tavric_setLogHandler(collect, &got);
  tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] write to %s failed \n", "BVP");
  tavric_log(TAVRIC_LOG_DEBUG, "HRManager", "[HRManager_init] %p\n", static_cast<void *>(&got));
  tavric_log(TAVRIC_LOG_WARNING, nullptr, "no tag");
  EXPECT_EQ(tavric_setLogLevel(TAVRIC_LOG_DEBUG), TAVRIC_LOG_INFO);
  tavric_log(TAVRIC_LOG_DEBUG, "HRManager", "trace");
  // The limit now rises above WARNING, so the next message is dropped: of five sent, three arrive.
  tavric_setLogLevel(TAVRIC_LOG_ERROR);
  tavric_log(TAVRIC_LOG_WARNING, "PacketHandler", "dropped");

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].level, TAVRIC_LOG_ERROR);
  EXPECT_EQ(got[0].tag, "SignalHandler");
  EXPECT_EQ(got[0].text, "[SignalHandler_flushFileFrom] write to BVP failed ");  // the newline is the sink's
  EXPECT_EQ(got[1].tag, "tavric");
  EXPECT_EQ(got[1].text, "no tag");
  EXPECT_EQ(got[2].level, TAVRIC_LOG_DEBUG);
  EXPECT_EQ(got[2].text, "trace");
}

TEST_F(LogSink, ALongMessageIsCutNotOverrun) {
  std::vector<Message> got;
  tavric_setLogHandler(collect, &got);
  const std::string path(3000, 'p');
  tavric_log(TAVRIC_LOG_ERROR, "PacketSaver", "Unable to open file %s", path.c_str());
  ASSERT_EQ(got.size(), 1u);
  // The full text would be 20 + 3000 = 3020 characters; the first 1023 are kept and the rest is
  // dropped.
  EXPECT_EQ(got[0].text.size(), 1023u);
  EXPECT_EQ(got[0].text.rfind("Unable to open file ppp", 0), 0u);
}

TEST_F(LogSink, TheDefaultWritesLibraryMessagesToStandardOutputAndTheGluesToTheSystemLog) {
  std::vector<Message> got;
  // Installed first so that going back to the default has something to undo; the vector staying
  // empty shows the handler is no longer called.
  tavric_setLogHandler(collect, &got);
  tavric_setLogHandler(nullptr, nullptr);  // back to the default
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  tavric_log(TAVRIC_LOG_ERROR, "METManager", "Unable to open MET file\n");
  tavric_log(TAVRIC_LOG_WARNING, TAVRIC_LOG_SYSTEM_TAG, "handlePacket ignored: a null packet array");
  tavric_log(TAVRIC_LOG_DEBUG, "HRManager", "[HRManager_init] 0x1");
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(out, "Unable to open MET file\n");
  // The tag is put in front here but not on standard output, and the message gets the newline it
  // was sent without.
  EXPECT_EQ(err, "TAVR_C: handlePacket ignored: a null packet array\n");
}

}  // namespace
