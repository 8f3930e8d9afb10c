// The rows of respiration.csv and ppg_quality.csv and their summary.json
// sections, beside the decoder's other robust outputs.
#ifndef TAVRIC_TOOLS_DECODER_RESPIRATION_WRITER_H
#define TAVRIC_TOOLS_DECODER_RESPIRATION_WRITER_H

#include <ostream>

#include <tavric/tavric.h>

#include "csv_file.h"

namespace tavric::decoder {

class RespirationWriter {
 public:
  static constexpr const char *kRespirationHeader = "time,rate_brpm,quality,reason";
  static constexpr const char *kQualityHeader = "time,sqi,class";

  void addRespiration(CsvFile &csv, const RobustRespirationResult &r);
  void addQuality(CsvFile &csv, const RobustPpgQualityResult &r);
  // ,"respiration": {...}, "ppg_quality": {...} (a leading comma, no newline at the end).
  void writeSummary(std::ostream &j) const;

 private:
  long long windows_ = 0, rated_ = 0;
  double rateSum_ = 0;
  long long classes_[3] = {0, 0, 0};
};

}  // namespace tavric::decoder

#endif
