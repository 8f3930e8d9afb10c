/*
 * Writes respiration and signal-quality results as CSV rows while keeping running totals, which
 * writeSummary turns into two JSON sections.
 */
#include "respiration_writer.h"

#include <cmath>

namespace tavric::decoder {

void RespirationWriter::addRespiration(CsvFile &csv, const RobustRespirationResult &r) {
  csv.beginRow(r.time);
  csv.addFloat(r.rateBrpm);
  csv.addFloat(r.quality);
  csv.addText(RobustRespiration_reasonName(r.reason));
  csv.endRow();
  ++windows_;
  // A window without a finite rate keeps its row and its place in the window count, but one NaN in
  // the sum would spoil the mean.
  if (std::isfinite(r.rateBrpm)) {
    ++rated_;
    rateSum_ += r.rateBrpm;
  }
}

void RespirationWriter::addQuality(CsvFile &csv, const RobustPpgQualityResult &r) {
  csv.beginRow(r.time);
  csv.addFloat(r.sqi);
  csv.addText(RobustPpgQuality_className(r.qualityClass));
  csv.endRow();
  // The row is written whatever the class; the range test only protects the array index.
  if (r.qualityClass >= 0 && r.qualityClass < 3) ++classes_[r.qualityClass];
}

void RespirationWriter::writeSummary(std::ostream &j) const {
  j << ",\n  \"respiration\": {\"windows\": " << windows_ << ", \"rated\": " << rated_ << ", \"mean_rate_brpm\": ";
  if (rated_ > 0) {
    j << rateSum_ / static_cast<double>(rated_);
  } else {
    j << "null";
  }
  j << "},\n  \"ppg_quality\": {\"windows\": " << classes_[0] + classes_[1] + classes_[2]
    << ", \"good\": " << classes_[0] << ", \"fair\": " << classes_[1] << ", \"unusable\": " << classes_[2] << "}";
}

}  // namespace tavric::decoder
