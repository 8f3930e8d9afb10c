// respiration.csv, ppg_quality.csv and their summary.json sections, beside
// the decoder's other robust outputs.
#ifndef TAVRIC_TOOLS_DECODER_RESPIRATION_WRITER_H
#define TAVRIC_TOOLS_DECODER_RESPIRATION_WRITER_H

#include <ostream>
#include <string>

#include <tavric/tavric.h>

#include "csv_file.h"

namespace tavric::decoder {

class RespirationWriter {
 public:
  // Creates both files in folder; false with why on failure.
  bool open(const std::string &folder, std::string &why);
  void addRespiration(const RobustRespirationResult &r);
  void addQuality(const RobustPpgQualityResult &r);
  bool close(std::string &why);
  // ,"respiration": {...}, "ppg_quality": {...} (a leading comma, no newline at the end).
  void writeSummary(std::ostream &j) const;

 private:
  CsvFile respiration_, quality_;
  long long windows_ = 0, rated_ = 0;
  double rateSum_ = 0;
  long long classes_[3] = {0, 0, 0};
};

}  // namespace tavric::decoder

#endif
