// The EDF+ writer on a decoded run: a write that fails part-way leaves no
// file, annotations end inside the file, and those that do not fit are said.
#include <edflib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "decoder_command.h"
#include "edf_writer.h"
#include "support/file_size_limit.h"

namespace {

using namespace tools_test;
namespace fs = std::filesystem;

// 75 s; the BVP stream stops 402 packets in (4422 samples, a grid index whose
// time at 64 Hz ends in half an annotation unit), so "no data BVP" runs to
// the file's end.
std::string decodedRun(const std::string &folder, const std::vector<double> &tags) {
  std::vector<int> lost;
  for (int p = 402; p < 436; ++p) lost.push_back(p);
  const Recording rec = makeRecording(75.0, Device{}, tags, lost, {});
  std::vector<Record> records;
  for (const Record &r : rec.records) records.push_back(r);
  const std::string out = folder + "/out";
  const Outcome o = decode(writeLog(folder, "084D03", "edf", records), out, "--start 1700000000.25 -q");
  EXPECT_EQ(o.exitCode, 0) << o.errors;
  return out;
}

TEST(EdfWriter, AnnotationsEndInsideTheFile) {
  const std::string folder = scratchFolder("edf_ends");
  const std::string run = decodedRun(folder, {10.0, 20.0});
  const std::string path = folder + "/run.edf";
  tavric::decoder::EdfSummary summary;
  std::string why;
  ASSERT_TRUE(tavric::decoder::writeRunEdf(run, {}, path, summary, why)) << why;
  edf_hdr_struct header{};
  ASSERT_EQ(edfopen_file_readonly(path.c_str(), &header, EDFLIB_READ_ALL_ANNOTATIONS), 0);
  const long long fileEnd = header.datarecords_in_file * header.datarecord_duration;
  int reachingTheEnd = 0;
  for (long long n = 0; n < header.annotations_in_file; ++n) {
    edf_annotation_struct a{};
    ASSERT_EQ(edf_get_annotation(header.handle, static_cast<int>(n), &a), 0);
    SCOPED_TRACE(a.annotation);
    const long long end = a.onset + std::max(0LL, a.duration_l);
    EXPECT_LE(end, fileEnd);
    reachingTheEnd += end == fileEnd;
  }
  edfclose_file(header.handle);
  EXPECT_GE(reachingTheEnd, 1) << "the case shows nothing that ends at the file's end";
}

// The header is written last and counts records: a file cut short by a full
// disk would claim records it does not hold.
TEST(EdfWriter, AWriteThatFailsPartWayLeavesNoFile) {
  const std::string folder = scratchFolder("edf_full");
  const std::string run = decodedRun(folder, {});
  const std::string path = folder + "/run.edf";
  tavric::decoder::EdfSummary summary;
  std::string why;
  {
    tavric_test::FileSizeLimit limit(8192);
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(tavric::decoder::writeRunEdf(run, {}, path, summary, why));
  }
  EXPECT_NE(why.find("the partial file was removed"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(path));
}

// 64 annotation signals per record at most: a short run with many tags has
// more annotations than the file can hold, and the decoder says how many.
TEST(EdfWriter, AnnotationsThatDoNotFitAreSaid) {
  const std::string folder = scratchFolder("edf_many");
  std::vector<double> tags;
  for (int k = 0; k < 6000; ++k) tags.push_back(1.0 + k * 0.012);
  const Recording rec = makeRecording(75.0, Device{}, tags, {}, {});
  const std::string out = folder + "/out";
  const Outcome o = decode(writeLog(folder, "084D03", "many", rec.records), out,
                           "--start 1700000000.25 -q --edf " + quoted(folder + "/many.edf"));
  EXPECT_EQ(o.exitCode, 0) << o.errors;
  EXPECT_NE(o.errors.find("annotations did not fit the file's annotation space and are not in it"), std::string::npos)
      << o.errors;
}

}  // namespace
