#include "respiration_writer.h"

#include <cmath>

namespace tavric::decoder {

bool RespirationWriter::open(const std::string &folder, std::string &why) {
  return respiration_.open(folder + "/respiration.csv", "time,rate_brpm,quality,reason", why) &&
         quality_.open(folder + "/ppg_quality.csv", "time,sqi,class", why);
}

void RespirationWriter::addRespiration(const RobustRespirationResult &r) {
  respiration_.beginRow(r.time);
  respiration_.addFloat(r.rateBrpm);
  respiration_.addFloat(r.quality);
  respiration_.addText(RobustRespiration_reasonName(r.reason));
  respiration_.endRow();
  ++windows_;
  if (std::isfinite(r.rateBrpm)) {
    ++rated_;
    rateSum_ += r.rateBrpm;
  }
}

void RespirationWriter::addQuality(const RobustPpgQualityResult &r) {
  quality_.beginRow(r.time);
  quality_.addFloat(r.sqi);
  quality_.addText(RobustPpgQuality_className(r.qualityClass));
  quality_.endRow();
  if (r.qualityClass >= 0 && r.qualityClass < 3) ++classes_[r.qualityClass];
}

bool RespirationWriter::close(std::string &why) {
  std::string w;
  const bool a = respiration_.close(why);
  const bool b = quality_.close(a ? why : w);
  return a && b;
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
