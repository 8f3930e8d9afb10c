// The decoder's skin conductance outputs: every EDA sample of a run is kept
// (value, time, flags: 16 bytes) and decomposed offline at the end of the run
// into eda_phasic.csv, scr.csv, eda_minutes.csv and tag_responses.csv (tag
// presses as the events), with an "eda" section for summary.json.
#ifndef TAVRIC_TOOLS_DECODER_EDA_OUTPUTS_H
#define TAVRIC_TOOLS_DECODER_EDA_OUTPUTS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <tavric/tavric.h>
#include "csv_file.h"

namespace tavric::decoder {

class EdaOutputs {
 public:
  // Creates the four files in folder; false with why.
  bool open(const std::string &folder, std::string &why);
  void addSample(double time, float conductanceUs, bool onWrist, bool filled);
  void addTag(double time) { tags_.push_back(time); }
  // Decomposes what it holds and closes the files; false with why.
  bool finish(std::string &why);
  // ,"eda": {...} for summary.json (after finish).
  void writeSummary(std::ostream &json) const;

  static constexpr const char *kFiles[] = {"eda_phasic.csv", "scr.csv", "eda_minutes.csv", "tag_responses.csv"};

 private:
  CsvFile phasic_, scr_, minutes_, tagResponses_;
  std::vector<float> values_;
  std::vector<uint32_t> flags_;
  std::vector<double> times_, tags_;
  long long responses_ = 0, cleanResponses_ = 0, decomposed_ = 0, flagged_ = 0, tagsWithResponse_ = 0;
  double sclSum_ = 0, amplitudeSum_ = 0;
  long long sclCount_ = 0;
  bool ran_ = false;
  EdaModelUsed model_{};
  bool modelKnown_ = false;
};

}  // namespace tavric::decoder

#endif
