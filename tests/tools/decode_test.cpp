// The decoder command on logs made by PacketSaver: what it writes, and how
// it answers logs that are damaged or are not logs at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "decoder_command.h"
#include "log_decode.h"

namespace {

using namespace tools_test;
namespace fs = std::filesystem;

constexpr double kStart = 1700000000.25;
constexpr double kStreamsAgreeWithinForTest = 3.0;

std::string startOption() { return "--start 1700000000.25 -q"; }

float floatAt(const std::vector<uint8_t> &bytes, size_t index) {
  float v;
  std::memcpy(&v, bytes.data() + 4 * index, 4);  // little-endian on every machine this runs on
  return v;
}

int bigEndian16(const std::vector<uint8_t> &bytes, size_t index) {
  return (bytes[2 * index] << 8) | bytes[2 * index + 1];
}

std::string fileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DecodedRecording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::string(scratchFolder("decoded_recording"));
    recording_ = new Recording(makeRecording(75.0, Device{}, {0.0, 20.0, 40.5}, {10}, {20, 21}));
    const std::string log = writeLog(*folder_, "084D03", "walk", recording_->records);
    out_ = new std::string(*folder_ + "/out");
    outcome_ = new Outcome(decode(log, *out_, startOption()));
  }
  static void TearDownTestSuite() {
    delete folder_;
    delete recording_;
    delete out_;
    delete outcome_;
  }
  static std::string file(const char *name) { return *out_ + "/" + name; }

  static std::string *folder_;
  static Recording *recording_;
  static std::string *out_;
  static Outcome *outcome_;
};
std::string *DecodedRecording::folder_;
Recording *DecodedRecording::recording_;
std::string *DecodedRecording::out_;
Outcome *DecodedRecording::outcome_;

TEST_F(DecodedRecording, SucceedsQuietly) {
  EXPECT_EQ(outcome_->exitCode, 0) << outcome_->errors;
  EXPECT_EQ(outcome_->errors, "");
}

TEST_F(DecodedRecording, BvpCsvHoldsTheRecordedValuesAtTheSamplePeriod) {
  const auto rows = readCsv(file("bvp.csv"));
  const std::vector<uint8_t> bvp = readBytes(file("BVP"));
  const std::vector<uint8_t> red = readBytes(file("BVP_red"));
  ASSERT_EQ(rows.front(), (std::vector<std::string>{"time", "bvp", "red", "green", "filled"}));
  // One lost packet is filled with eleven repeated samples.
  const size_t samples = static_cast<size_t>(recording_->bvpPackets) * 11;
  ASSERT_EQ(rows.size(), samples + 1);
  ASSERT_EQ(bvp.size(), 4 * samples);
  ASSERT_EQ(red.size(), 2 * samples);
  for (size_t k = 0; k < samples; ++k) {
    const auto &row = rows[k + 1];
    ASSERT_NEAR(std::stod(row[0]), kStart + static_cast<double>(k + 1) / 64.0, 1e-6) << k;
    ASSERT_EQ(std::stof(row[1]), floatAt(bvp, k)) << k;
    ASSERT_EQ(std::stoi(row[2]) & 0xFFFF, bigEndian16(red, k)) << k;
  }
  // The samples of the lost packet (10) repeat the last one of packet 9,
  // and only they are marked filled.
  for (size_t k = 110; k < 121; ++k) EXPECT_EQ(rows[k + 1][3], rows[110][3]);
  for (size_t k = 0; k < samples; ++k) ASSERT_EQ(rows[k + 1][4], k >= 110 && k < 121 ? "1" : "0") << k;
}

// Acceleration packets 20 and 21 were lost: their twelve filler samples are
// the only ones marked, and EDA, which lost nothing, has none.
TEST_F(DecodedRecording, OnlyTheSamplesMadeUpForLostPacketsAreMarkedFilled) {
  const auto acc = readCsv(file("acc.csv"));
  ASSERT_EQ(acc.front().back(), "filled");
  std::vector<size_t> filled;
  for (size_t k = 1; k < acc.size(); ++k) {
    if (acc[k].back() == "1") filled.push_back(k - 1);
  }
  std::vector<size_t> expected;
  for (size_t k = 20 * 6; k < 22 * 6; ++k) expected.push_back(k);
  EXPECT_EQ(filled, expected);
  const auto eda = readCsv(file("eda.csv"));
  ASSERT_EQ(eda.front().back(), "filled");
  for (size_t k = 1; k < eda.size(); ++k) ASSERT_EQ(eda[k].back(), "0") << k;
}

TEST_F(DecodedRecording, EdaAccelerationAndTemperatureMatchTheirSignalFiles) {
  const auto eda = readCsv(file("eda.csv"));
  const std::vector<uint8_t> gsr = readBytes(file("GSR"));
  ASSERT_EQ(eda.size(), static_cast<size_t>(recording_->edaPackets) * 6 + 1);
  ASSERT_EQ(gsr.size(), 2 * (eda.size() - 1));
  for (size_t k = 1; k < eda.size(); ++k) {
    // Generation 4 stores the conductance rounded to the nearest integer.
    ASSERT_EQ(static_cast<int>(std::lround(std::stod(eda[k][1]))) & 0xFFFF, bigEndian16(gsr, k - 1)) << k;
    ASSERT_NEAR(std::stod(eda[k][0]), kStart + static_cast<double>(k) / 4.0, 1e-6);
  }

  const auto acc = readCsv(file("acc.csv"));
  const std::vector<uint8_t> accX = readBytes(file("AccX"));
  ASSERT_EQ(acc.size(), static_cast<size_t>(recording_->accPackets) * 6 + 1);
  ASSERT_EQ(accX.size(), acc.size() - 1);
  for (size_t k = 1; k < acc.size(); ++k) {
    ASSERT_EQ(static_cast<int8_t>(accX[k - 1]), std::stoi(acc[k][1])) << k;
    ASSERT_NEAR(std::stod(acc[k][0]), kStart + 2.0 * static_cast<double>(k) / 64.0, 1e-6);
  }

  const auto temperature = readCsv(file("temperature.csv"));
  ASSERT_EQ(temperature.size(), static_cast<size_t>(recording_->temperaturePackets) * 8 + 1);
  for (size_t k = 1; k < temperature.size(); ++k) {
    const int raw = std::stoi(temperature[k][2]);
    ASSERT_NEAR(std::stod(temperature[k][1]), raw * 0.02 - 273.15, 1e-4) << k;
  }
}

TEST_F(DecodedRecording, TagsAreDatedByTheBvpClockAndRecordedInTheTagFile) {
  const auto tags = readCsv(file("tags.csv"));
  // Offline the BVP clock starts at the start time, so a tag sent before the
  // first BVP packet is dated then.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[1][1], "1");
  EXPECT_NEAR(std::stod(tags[1][0]), kStart, 1e-6);
  // The second is sent at 20.0 s, after the 116th BVP packet (the lost 11th
  // filled in), whose last sample is dated 116 * 11 / 64 s.
  EXPECT_EQ(tags[2][1], "2");
  EXPECT_NEAR(std::stod(tags[2][0]) - kStart, 116 * 11 / 64.0, 1e-6);
  EXPECT_EQ(tags[3][1], "3");
  std::istringstream tagFile(fileText(file("tag")));
  std::string line;
  for (size_t k = 1; k < tags.size(); ++k) {
    ASSERT_TRUE(std::getline(tagFile, line));
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.2f", std::stod(tags[k][0]));
    EXPECT_EQ(line, expected);
  }
}

TEST_F(DecodedRecording, MetMinutesAndInfoAgreeWithTheLibraryFiles) {
  const auto met = readCsv(file("met_minutes.csv"));
  const std::string metFile = fileText(file("MET.csv"));
  std::istringstream lines(metFile);
  std::string header, first;
  ASSERT_TRUE(std::getline(lines, header));
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_EQ(met.size(), 2u);  // one whole minute of EDA in 75 s
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.0f, %.3f, %d,", std::stod(met[1][0]), std::stod(met[1][1]),
                2 * std::stoi(met[1][2]));
  EXPECT_EQ(first.substr(0, std::strlen(expected)), expected);

  const std::string info = fileText(file("INFO"));
  EXPECT_EQ(info.substr(0, info.find('\n')), "start=1700000000.000000");
  EXPECT_NE(info.find("device_name=084D03-K4-02003"), std::string::npos) << info;
}

TEST_F(DecodedRecording, SummaryCountsPacketsAndTheLossesOfEachStream) {
  const std::string s = fileText(file("summary.json"));
  const struct {
    const char *text;
  } expected[] = {{"\"device_id\": \"084D03\""}, {"\"generation\": 4"},
                  {"\"lost_packets\": {\"bvp\": 1, \"eda\": 0, \"acc\": 2}"}, {"\"unplaced_records\": 0"},
                  {"\"tags\": 3,"}, {"\"duration_s\": 75,"}};
  for (const auto &e : expected) EXPECT_NE(s.find(e.text), std::string::npos) << e.text << "\n" << s;
  const std::string packets = "\"bvp\": " + std::to_string(recording_->bvpPackets - 1) +
                              ", \"eda\": " + std::to_string(recording_->edaPackets) +
                              ", \"acc\": " + std::to_string(recording_->accPackets - 2);
  EXPECT_NE(s.find(packets), std::string::npos) << packets << "\n" << s;
}

// --- logs the decoder must refuse or can only partly decode ---

struct BadLog {
  const char *name;
  std::vector<uint8_t> bytes;
  int exitCode;
  const char *message;
  bool decodesSomething;
};

std::vector<uint8_t> bytesOf(const std::vector<Record> &records) {
  std::vector<uint8_t> b;
  for (const Record &r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

TEST(DecoderErrors, EachDamagedLogHasItsMessageAndExitCode) {
  const Recording good = makeRecording(8.0, Device{}, {}, {}, {});
  std::vector<Record> noHeader(good.records.begin() + 1, good.records.end());
  std::vector<Record> lateHeader(good.records.begin() + 1, good.records.begin() + 6);
  lateHeader.insert(lateHeader.end(), good.records.begin(), good.records.end());
  Device gen5;
  gen5.generation = 5;
  std::vector<Record> unknown = good.records;
  unknown[0] = runHeader(gen5);
  Device gen0;
  gen0.generation = 0;
  std::vector<Record> zero = good.records;
  zero[0] = runHeader(gen0);
  std::vector<uint8_t> truncated = bytesOf(good.records);
  truncated.insert(truncated.end(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const std::string text = "time,bvp\n1700000000.015625,12.5\n1700000000.03125,13.25\n";
  std::vector<uint8_t> noise(21 * 40);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);

  const BadLog cases[] = {
      {"empty file", {}, 2, "not a raw packet log", false},
      {"text file", std::vector<uint8_t>(text.begin(), text.end()), 2, "not a raw packet log", false},
      {"noise", noise, 2, "not a raw packet log", false},
      {"no run header", bytesOf(noHeader), 3, "missing run header", false},
      {"packets before the run header", bytesOf(lateHeader), 3, "the first 5 records", true},
      {"generation 5", bytesOf(unknown), 4, "unknown generation 5", false},
      {"generation 0", bytesOf(zero), 4, "unknown generation 0", false},
      {"truncated last record", truncated, 5, "truncated last record: the log ends 10 bytes", true},
  };
  const std::string folder = scratchFolder("decoder_errors");
  for (const BadLog &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = folder + "/case.log";
    {
      std::ofstream f(log, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char *>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    }
    const std::string out = folder + "/out";
    fs::remove_all(out);
    const Outcome o = decode(log, out, startOption());
    EXPECT_EQ(o.exitCode, c.exitCode) << o.errors;
    EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
    const auto rows = readCsv(out + "/bvp.csv");
    if (c.decodesSomething) {
      // Every complete record after the header is decoded all the same.
      EXPECT_EQ(rows.size(), static_cast<size_t>(good.bvpPackets) * 11 + 1);
    } else {
      EXPECT_LE(rows.size(), 1u);
    }
  }
}

// NaN passes every range comparison; a NaN or infinite start or rate would
// date nothing and write a summary.json that is not JSON. Refused as any
// other bad value is: a usage error, exit 1.
TEST(DecoderErrors, NonFiniteStartOrSampleRateIsRefused) {
  const std::string folder = scratchFolder("decoder_nan");
  const Recording rec = makeRecording(8.0, Device{}, {}, {}, {});
  const std::string log = writeLog(folder, "084D03", "nan", rec.records);
  const char *options[] = {"--start nan",       "--start -nan",       "--start inf", "--start 1e999",
                           "--sample-rate nan", "--sample-rate NAN", "-r inf",      "--start 1700000000 -r nan"};
  for (const char *option : options) {
    SCOPED_TRACE(option);
    const std::string out = folder + "/out";
    fs::remove_all(out);
    const Outcome o = decode(log, out, std::string(option) + " -q");
    EXPECT_EQ(o.exitCode, 1) << o.errors;
    EXPECT_NE(o.errors.find("not a finite number"), std::string::npos) << o.errors;
    EXPECT_FALSE(fs::exists(out + "/summary.json"));
  }
  EXPECT_EQ(decode(log, folder + "/out", "--start 1700000000.5 -r 64 -q").exitCode, 0);

  // One range of starts for every tool: past 2100 a start dates every sample
  // alike (1e17) or leaves the robust files empty (1e11), saying nothing.
  for (const char *start : {"1e17", "1e11", "4102444800.5", "0", "-5"}) {
    SCOPED_TRACE(start);
    const std::string out = folder + "/late";
    fs::remove_all(out);
    const Outcome o = decode(log, out, std::string("-q --start ") + start);
    EXPECT_EQ(o.exitCode, 1) << o.errors;
    EXPECT_NE(o.errors.find("is not a start time the tools take: after 0 (1970-01-01) and up to 4102444800"),
              std::string::npos)
        << o.errors;
  }
  EXPECT_EQ(decode(log, folder + "/latest", "--start 4102444800 -q").exitCode, 0);
}

// The log is read twice; a pipe gives nothing the second time, so it is
// refused with a message and a failure exit instead of "decoding" nothing.
TEST(DecoderErrors, ALogThatCannotBeReadTwiceIsRefused) {
  const std::string folder = scratchFolder("decoder_pipe");
  const Recording rec = makeRecording(8.0, Device{}, {}, {}, {});
  const std::string log = writeLog(folder, "084D03", "pipe", rec.records);
  const std::string fifo = folder + "/stream.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = folder + "/out";
  // The writer holds the FIFO open both ways, so it never waits for a reader:
  // a decoder that refuses the FIFO must not leave a writer blocked for ever
  // (it would hold ctest's output pipe, and the whole run would hang).
  const Outcome o =
      runCommand("( exec 3<> " + quoted(fifo) + "; cat " + quoted(log) + " >&3 ) & " + std::string(TAVRIC_DECODE) +
                     " " + quoted(fifo) + " -o " + quoted(out) + " " + startOption(),
                 folder);
  EXPECT_EQ(o.exitCode, 1) << o.errors;
  EXPECT_NE(o.errors.find("cannot be read twice"), std::string::npos) << o.errors;
  EXPECT_FALSE(fs::exists(out + "/summary.json"));
}

// The library composes "<base>/<name>/<start>_IBI_GOOD.dat" in 256 bytes; a
// relative folder gains "./" there, so the decoder must measure that path and
// refuse the folder itself rather than exit 0 without the IBI files.
TEST(DecoderErrors, AnOutputFolderIsCheckedWithThePathTheLibraryComposes) {
  const std::string folder = scratchFolder("decoder_long");
  const Recording rec = makeRecording(8.0, Device{}, {}, {}, {});
  const std::string log = writeLog(folder, "084D03", "long", rec.records);
  const std::string ibiName = "/1700000000.25000_IBI_GOOD.dat";
  const struct {
    std::string output;  // relative to folder
    bool fits;
  } cases[] = {
      {std::string(255 - 2 - ibiName.size(), 'r'), true},  // "./" + name + ibiName is 255 bytes
      {std::string(256 - 2 - ibiName.size(), 'r'), false},
      {std::string(257 - 2 - ibiName.size(), 'r'), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.output.size());
    const Outcome o = runCommand("cd " + quoted(folder) + " && " + std::string(TAVRIC_DECODE) + " " + quoted(log) +
                                     " -o " + quoted(c.output) + " " + startOption(),
                                 folder);
    if (c.fits) {
      EXPECT_EQ(o.exitCode, 0) << o.errors;
      EXPECT_TRUE(fs::exists(folder + "/" + c.output + "/1700000000.25000_IBI.dat"));
    } else {
      EXPECT_EQ(o.exitCode, 1) << o.errors;
      EXPECT_NE(o.errors.find("too long"), std::string::npos) << o.errors;
    }
  }
}

TEST(DecoderErrors, AnEarlierDecodeIsReplacedOnlyWhenAskedAndNotAppendedTo) {
  const std::string folder = scratchFolder("decoder_force");
  const Recording rec = makeRecording(70.0, Device{}, {}, {}, {});
  const std::string log = writeLog(folder, "084D03", "again", rec.records);
  const std::string out = folder + "/out";
  ASSERT_EQ(decode(log, out, startOption()).exitCode, 0);
  const size_t bvpBytes = fs::file_size(out + "/BVP");
  const std::string met = fileText(out + "/MET.csv");

  const Outcome refused = decode(log, out, startOption());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errors.find("--force"), std::string::npos) << refused.errors;

  EXPECT_EQ(decode(log, out, startOption() + " --force").exitCode, 0);
  EXPECT_EQ(fs::file_size(out + "/BVP"), bvpBytes);
  EXPECT_EQ(fileText(out + "/MET.csv"), met);

  const Outcome missing = decode(folder + "/absent.log", folder + "/none", startOption());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.errors.find("unable to open"), std::string::npos) << missing.errors;
}

// --force removes the decoder's own files only: a run-N that is a link to
// somewhere else is removed as a link, never followed, and the log being
// decoded is never removed (nor written into) whatever its name.
TEST(DecoderErrors, ForceNeverFollowsARunLinkNorTouchesTheLog) {
  const std::string folder = scratchFolder("decoder_force_links");
  const Recording rec = makeRecording(5.0, Device{}, {}, {}, {});
  std::vector<Record> two = rec.records;
  two.insert(two.end(), rec.records.begin(), rec.records.end());
  const std::string log = writeLog(folder, "084D03", "links", two);
  const std::string outside = folder + "/outside";
  fs::create_directories(outside);
  for (const char *name : {"BVP", "bvp.csv", "summary.json"}) std::ofstream(outside + "/" + name) << "keep";
  const std::string out = folder + "/out";
  fs::create_directories(out);
  fs::create_directory_symlink(outside, out + "/run-1");

  const Outcome refused = decode(log, out, startOption());
  EXPECT_EQ(refused.exitCode, 1) << refused.errors;
  EXPECT_NE(refused.errors.find("--force"), std::string::npos) << refused.errors;
  const Outcome forced = decode(log, out, startOption() + " --force");
  EXPECT_EQ(forced.exitCode, 0) << forced.errors;
  for (const char *name : {"BVP", "bvp.csv", "summary.json"}) EXPECT_EQ(fileText(outside + "/" + name), "keep") << name;
  EXPECT_FALSE(fs::is_symlink(out + "/run-1"));
  EXPECT_TRUE(fs::exists(out + "/run-1/bvp.csv"));

  const std::string kept = folder + "/kept";
  fs::create_directories(kept);
  fs::copy_file(log, kept + "/BVP");
  const Outcome named = decode(kept + "/BVP", kept, startOption() + " --force");
  EXPECT_EQ(named.exitCode, 1) << named.errors;
  EXPECT_NE(named.errors.find("has the name of one of the decoder's files"), std::string::npos) << named.errors;
  EXPECT_EQ(fileText(kept + "/BVP"), fileText(log));
}

TEST(DecoderRuns, EachRunOfALogGetsItsFolderAndStartsWhereThePreviousEnded) {
  const std::string folder = scratchFolder("decoder_runs");
  const Recording first = makeRecording(10.0, Device{}, {}, {}, {});
  Device other;
  other.version5 = 2;  // 16 Hz EDA dates samples at 1/16 s
  const Recording second = makeRecording(5.0, other, {}, {}, {});
  std::vector<Record> both = first.records;
  both.insert(both.end(), second.records.begin(), second.records.end());
  const std::string log = writeLog(folder, "084D03", "two", both);
  const std::string out = folder + "/out";
  const Outcome o = decode(log, out, "--start 1700000000 -q");
  ASSERT_EQ(o.exitCode, 0) << o.errors;
  const auto bvp1 = readCsv(out + "/run-1/bvp.csv");
  const auto bvp2 = readCsv(out + "/run-2/bvp.csv");
  ASSERT_EQ(bvp1.size(), static_cast<size_t>(first.bvpPackets) * 11 + 1);
  ASSERT_EQ(bvp2.size(), static_cast<size_t>(second.bvpPackets) * 11 + 1);
  const std::string summary2 = fileText(out + "/run-2/summary.json");
  EXPECT_NE(summary2.find("\"versions\": [2, 3, 4, 2, 318]"), std::string::npos) << summary2;
  // The second run's EDA is dated at 16 Hz from the end of the first run.
  const std::string summary1 = fileText(out + "/run-1/summary.json");
  const std::string key = "\"duration_s\": ";
  const size_t at = summary1.find(key);
  ASSERT_NE(at, std::string::npos) << summary1;
  const double end1 = 1700000000.0 + std::stod(summary1.substr(at + key.size()));
  const auto eda2 = readCsv(out + "/run-2/eda.csv");
  EXPECT_NEAR(std::stod(eda2[1][0]), end1 + 1.0 / 16.0, 1e-6);
  EXPECT_NEAR(std::stod(eda2[2][0]) - std::stod(eda2[1][0]), 1.0 / 16.0, 1e-9);
}

// A run header is 21 bytes, a decoded run about 28 files and 110 MB of rings:
// runs with no packets get no folder (numbering still follows the headers),
// and a log makes at most --max-runs run folders (1000 unless given).
TEST(DecoderRuns, RunHeadersWithoutPacketsMakeNoFoldersAndRunsAreBounded) {
  const std::string folder = scratchFolder("decoder_headers");
  const Recording rec = makeRecording(5.0, Device{}, {}, {}, {});
  std::vector<Record> log(300, runHeader(Device{}));
  log.insert(log.end(), rec.records.begin(), rec.records.end());
  log.insert(log.end(), 200, runHeader(Device{}));
  const std::string out = folder + "/out";
  const Outcome o = decode(writeLog(folder, "084D03", "headers", log), out, "--start 1700000000");
  EXPECT_EQ(o.exitCode, 0) << o.errors;
  EXPECT_NE(o.errors.find("500 run headers had no packets after them"), std::string::npos) << o.errors;
  std::vector<std::string> folders;
  for (const auto &entry : fs::directory_iterator(out)) {
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(folders, std::vector<std::string>{"run-301"});
  EXPECT_EQ(readCsv(out + "/run-301/bvp.csv").size(), static_cast<size_t>(rec.bvpPackets) * 11 + 1);

  // Five runs of one packet each, at most three decoded: the rest are refused, and said.
  std::vector<Record> many;
  for (int k = 0; k < 5; ++k) {
    many.push_back(runHeader(Device{}));
    many.push_back(rec.records[1]);
  }
  const std::string out2 = folder + "/many";
  const Outcome limited = decode(writeLog(folder, "084D03", "many", many), out2, "--start 1700000000 -q --max-runs 3");
  EXPECT_EQ(limited.exitCode, 1) << limited.errors;
  EXPECT_NE(limited.errors.find("only the first 3 runs with packets were decoded, the 2 after them were not"),
            std::string::npos)
      << limited.errors;
  EXPECT_TRUE(fs::exists(out2 + "/run-3"));
  EXPECT_FALSE(fs::exists(out2 + "/run-4"));
}

// The beat detector's integrator is process-wide (callers can read it); the
// decoder starts each run from its initial 0 so that a run decodes the same
// alone or after another run of the log.
TEST(DecoderRuns, ARunDecodesTheSameAfterAnotherRunAsAlone) {
  const std::string folder = scratchFolder("decoder_alone");
  Device other;
  other.id = "084D04";
  const Recording first = makeRecording(13.3, Device{}, {}, {}, {});
  const Recording second = makeRecording(30.0, other, {}, {}, {});
  std::vector<Record> both = first.records;
  both.insert(both.end(), second.records.begin(), second.records.end());
  const std::string out = folder + "/out";
  ASSERT_EQ(decode(writeLog(folder, "084D03", "both", both), out, "--start 1700000000 -q").exitCode, 0);
  const std::string summary1 = fileText(out + "/run-1/summary.json");
  const std::string key = "\"duration_s\": ";
  const size_t at = summary1.find(key);
  ASSERT_NE(at, std::string::npos) << summary1;
  // The second run starts where the first ended; decode it alone from there.
  char start[64];
  std::snprintf(start, sizeof start, "--start %.6f -q", 1700000000.0 + std::stod(summary1.substr(at + key.size())));
  const std::string alone = folder + "/alone";
  ASSERT_EQ(decode(writeLog(folder, "084D04", "alone", second.records), alone, start).exitCode, 0);
  // The beat detector's raw intervals, every beat it found.
  const auto beats = [](const std::string &dir) {
    for (const auto &entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 8 && name.compare(name.size() - 8, 8, "_IBI.dat") == 0) return fileText(entry.path().string());
    }
    return std::string();
  };
  const std::string byItself = beats(alone);
  ASSERT_GT(std::count(byItself.begin(), byItself.end(), '\n'), 20) << byItself;
  EXPECT_EQ(beats(out + "/run-2"), byItself);
}

// Versions the run header holds only the low bytes of: the record after the
// header carries them whole, so the EDA format is the live run's (16 Hz only
// when version5 is 2 and version6 above 317); a log without that record (an
// older library's) still decodes by its header.
TEST(DecoderRuns, VersionsBeyondTheHeaderChooseTheLiveEdaFormat) {
  const std::string folder = scratchFolder("decoder_versions");
  const struct {
    int version5, version6;
    bool extension;
    size_t samplesPerPacket;
  } cases[] = {
      {2, 318, false, 12},        {1, 318, false, 6},
      {258, 318, true, 6},                                // low byte 2: read from the header alone it would be 16 Hz
      {2, 65536 + 100, true, 12},                         // low two bytes 100: alone it would be 4 Hz
      {-254, 318, true, 6},       {258, 318, false, 12},  // an older log: the header is all there is
  };
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "version5 " << c.version5 << " version6 " << c.version6);
    Device d;
    d.version5 = c.version5;
    d.version6 = c.version6;
    d.version4 = -70000;
    std::vector<Record> log = {runHeader(d)};
    if (c.extension) log.push_back(runHeaderExtension(d));
    // Readings below 1024 carry code 0 when read as the 16 Hz format.
    const std::array<uint16_t, 6> fast = {100, 200, 300, 400, 500, 600}, slow = {900, 900, 900, 900, 900, 900};
    for (int s = 1; s <= 4; ++s) log.push_back(logged(edaPacket(fast, slow, s)));
    const std::string out = folder + "/out" + std::to_string(++k);
    const Outcome o = decode(writeLog(folder, "084D03", "v" + std::to_string(k), log), out, startOption());
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(readCsv(out + "/eda.csv").size(), 1 + 4 * c.samplesPerPacket);
    const std::string summary = fileText(out + "/summary.json");
    EXPECT_NE(summary.find("\"unplaced_records\": 0"), std::string::npos) << summary;
    if (c.extension) {
      EXPECT_NE(fileText(out + "/INFO").find(std::to_string(c.version5)), std::string::npos);
      EXPECT_NE(fileText(out + "/INFO").find("-70000"), std::string::npos);
    }
  }
}

// A log written before the header extension cannot say that its versions did
// not fit; the packets' cadence can: EDA packets of the 6-pair format come
// half as often as those of the 16 Hz one. A header whose format the packets
// contradict is said, never decoded in silence.
TEST(DecoderRuns, AnEdaFormatThePacketsContradictIsSaid) {
  const std::string folder = scratchFolder("decoder_eda_cadence");
  const struct {
    int version5;
    bool extension;
    bool suspect;
  } cases[] = {{1, false, false}, {258, false, true}, {258, true, false}, {2, false, true}};
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "version5 " << c.version5 << (c.extension ? " with extension" : ""));
    Device d;
    d.version5 = c.version5;                             // version6 318: 16 Hz when version5 is 2
    Recording rec = makeRecording(30.0, d, {}, {}, {});  // EDA packets every 1.5 s: the 6-pair cadence
    if (c.extension) rec.records.insert(rec.records.begin() + 1, runHeaderExtension(d));
    const std::string out = folder + "/out" + std::to_string(++k);
    const Outcome o = decode(writeLog(folder, "084D03", "c" + std::to_string(k), rec.records), out, startOption());
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_NE(fileText(out + "/summary.json")
                  .find(c.suspect ? "\"eda_format_suspect\": true" : "\"eda_format_suspect\": false"),
              std::string::npos);
    EXPECT_EQ(fileText(out + "/diagnostics.txt").find("but the packets come as in the 6-pair (4 Hz) one") !=
                  std::string::npos,
              c.suspect);
  }
}

// The ID heads INFO's lines and the outputs': a newline in it would add a
// line of its choosing (a sample rate, say) that readers then take.
TEST(DecoderErrors, ADeviceIdWithAControlCharacterIsRefused) {
  const std::string folder = scratchFolder("decoder_control_id");
  const std::string log = writeLog(folder, "084D03", "ids", makeRecording(5.0, Device{}, {}, {}, {}).records);
  for (const char *id : {"084D03\nBVP_sampleRate=1", "084D03\r", "08\t4D03", "084D03\x7f"}) {
    SCOPED_TRACE(id);
    const std::string out = folder + "/out";
    const Outcome o = decode(log, out, startOption() + " --device-id " + quoted(id));
    EXPECT_EQ(o.exitCode, 1) << o.errors;
    EXPECT_NE(o.errors.find("the device ID holds a control character"), std::string::npos) << o.errors;
    EXPECT_FALSE(fs::exists(out + "/INFO"));
  }
  EXPECT_EQ(decode(log, folder + "/plain", startOption() + " --device-id 084D03-K4").exitCode, 0);
}

// A long disconnect inside one run: each stream fills by its own 8-bit
// counter (BVP every 63 packets, 10.8 s; acceleration 255, 47.8 s; EDA 255,
// 382.5 s), so after 300 s without packets they end at different times. The
// true length cannot be known; the disagreement is said in summary.json,
// diagnostics.txt and the EDF file. A short loss leaves them agreeing.
TEST(DecoderRuns, StreamsThatEndApartAfterADisconnectAreFlagged) {
  const std::string folder = scratchFolder("decoder_disconnect");
  const struct {
    double from, to;
    bool disagree;
  } cases[] = {{50.0, 350.0, true}, {50.0, 52.0, false}};
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to - c.from);
    const Recording rec = makeRecording(400.0, Device{}, {}, {}, {}, {c.from, c.to});
    const std::string out = folder + "/out" + std::to_string(++k);
    const std::string edf = folder + "/run" + std::to_string(k) + ".edf";
    const Outcome o = decode(writeLog(folder, "084D03", "gap" + std::to_string(k), rec.records), out,
                             "--start 1700000000 -q --edf " + quoted(edf));
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    const std::string summary = fileText(out + "/summary.json");
    const std::string key = "\"streams_disagree_s\": ";
    const size_t at = summary.find(key);
    ASSERT_NE(at, std::string::npos) << summary;
    const double apart = std::stod(summary.substr(at + key.size()));
    const std::string diagnostics = fileText(out + "/diagnostics.txt");
    const bool said = diagnostics.find("the streams end") != std::string::npos;
    const bool annotated = fileText(edf).find("streams end") != std::string::npos;
    if (c.disagree) {
      EXPECT_GT(apart, kStreamsAgreeWithinForTest) << summary;
    } else {
      EXPECT_EQ(apart, 0.0) << summary;
    }
    EXPECT_EQ(said, c.disagree) << diagnostics;
    EXPECT_EQ(annotated, c.disagree);
  }
}

}  // namespace

namespace pipeline_test {

// Cuts the log short once its first run is written, as another program
// truncating a log mid-decode would.
class TruncateAfterFirstRun : public tavric::decoder::DecodeSink {
 public:
  TruncateAfterFirstRun(std::string log, long long keepBytes) : log_(std::move(log)), keep_(keepBytes) {}
  void runDecoded(const tavric::decoder::DecodedRun &) override {
    if (!done_) fs::resize_file(log_, static_cast<std::uintmax_t>(keep_));
    done_ = true;
  }

 private:
  std::string log_;
  long long keep_;
  bool done_ = false;
};

// A short run, a long one (records that cannot be placed, cheap to decode)
// and a short one again; once the first run is written the log shrinks to
// half-way into its second chunk. The exit code is the truncated log's and
// the message says what was missing, instead of exit 0 with a run left out.
TEST(DecoderRuns, ALogCutShortWhileDecodedIsReportedAsTruncated) {
  const std::string folder = scratchFolder("decoder_shrinking");
  const Recording rec = makeRecording(5.0, Device{}, {}, {}, {});
  constexpr long long kChunk = 1 << 15;  // records the pipeline reads at a time
  Record unplaced{};
  unplaced[0] = 0x7f;
  unplaced[20] = 1;
  std::vector<Record> log = rec.records;
  log.push_back(runHeader(Device{}));
  log.insert(log.end(), 2 * kChunk, unplaced);
  log.insert(log.end(), rec.records.begin(), rec.records.end());
  const std::string path = writeLog(folder, "084D03", "shrinking", log);

  tavric::decoder::DecodeOptions options;
  options.logPath = path;
  options.output = folder + "/out";
  options.start = kStart;
  options.robust = false;
  TruncateAfterFirstRun cut(path, (kChunk + kChunk / 2) * 21);
  const tavric::decoder::DecodeReport report = tavric::decoder::decodeLog(options, cut);
  EXPECT_EQ(report.code, tavric::decoder::kExitTruncated);
  ASSERT_FALSE(report.messages.empty());
  const std::string said = report.messages.back().text;
  EXPECT_NE(
      said.find("the log got shorter while it was decoded: " + std::to_string(kChunk + kChunk / 2) + " of its " +
                std::to_string(log.size()) + " records were read; run 2 ends early and 1 later runs were not decoded"),
      std::string::npos)
      << said;
  EXPECT_EQ(report.runs.size(), 2u);
  EXPECT_FALSE(fs::exists(options.output + "/run-3"));
}

// A FIFO without a writer blocked the decoder in open; a character device
// such as /dev/zero was read until memory ran out. Both are refused at
// once, with a failure exit.
TEST(DecoderErrors, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  const std::string folder = scratchFolder("decoder_not_regular");
  const std::string fifo = folder + "/no_writer.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &input : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(input);
    const std::string out = folder + "/out";
    // Bounded in time, so that blocking or reading forever fails here.
    const Outcome o = runCommand(
        "timeout 20 " + std::string(TAVRIC_DECODE) + " " + quoted(input) + " -o " + quoted(out) + " " + startOption(),
        folder);
    EXPECT_EQ(o.exitCode, 1) << o.errors;
    EXPECT_NE(o.errors.find("is not a regular file"), std::string::npos) << o.errors;
    EXPECT_FALSE(fs::exists(out + "/summary.json"));
  }
}

// --edf once replaced whatever it named: the raw log itself, a file of the
// run's own output, an earlier file. Each is refused before anything is
// decoded (exit 1, the file untouched); --force allows only the last.
TEST(DecoderErrors, AnEdfPathThatWouldReplaceTheLogOrAnOutputIsRefused) {
  const std::string folder = scratchFolder("decoder_edf_paths");
  const Recording rec = makeRecording(8.0, Device{}, {}, {}, {});
  const std::string log = writeLog(folder, "084D03", "edf", rec.records);
  const std::string out = folder + "/out";
  ASSERT_EQ(decode(log, out, startOption()).exitCode, 0);
  const std::string earlier = folder + "/earlier.edf";
  std::ofstream(earlier) << "keep";
  const struct {
    std::string edf;
    std::string message;
  } cases[] = {
      {log, "would replace the log being decoded"},
      {out + "/bvp.csv", "would replace one of the decoder's own outputs"},
      {earlier, "exists; pass --force"},
      {folder, "is a folder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.edf);
    const auto size = fs::file_size(fs::is_directory(c.edf) ? log : c.edf);
    const Outcome o = decode(log, folder + "/again", startOption() + " --edf " + quoted(c.edf));
    EXPECT_EQ(o.exitCode, 1) << o.errors;
    EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
    EXPECT_EQ(fs::file_size(fs::is_directory(c.edf) ? log : c.edf), size);
    EXPECT_FALSE(fs::exists(folder + "/again/summary.json"));
  }
  const Outcome forced = decode(log, folder + "/again", startOption() + " --force --edf " + quoted(earlier));
  EXPECT_EQ(forced.exitCode, 0) << forced.errors;
  EXPECT_GT(fs::file_size(earlier), 256u);
}

}  // namespace pipeline_test
