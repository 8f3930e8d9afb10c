#include "eda_outputs.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <tavric/tavric.h>

namespace tavric::decoder {

namespace {

// The nominal rate from the samples' spacing (the band sends 4 or 16 Hz).
double nominalRate(const std::vector<double> &t) {
  if (t.size() < 2) return 4.0;
  std::vector<double> d;
  const size_t n = std::min<size_t>(t.size() - 1, 4096);
  d.reserve(n);
  for (size_t i = 0; i < n; ++i) d.push_back(t[i + 1] - t[i]);
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n / 2), d.end());
  const double step = d[n / 2];
  return step > 0 ? std::clamp(1.0 / step, 1.0, 1000.0) : 4.0;
}

}  // namespace

bool EdaOutputs::open(const std::string &folder, std::string &why) {
  const std::string f = folder + "/";
  return phasic_.open(f + kFiles[0], "time,tonic_us,phasic_us,quality", why) &&
         scr_.open(f + kFiles[1], "onset,peak,amplitude_us,rise_s,half_recovery_s,flag", why) &&
         minutes_.open(f + kFiles[2], "time,scl_us,scr_count,scr_amplitude_sum_us", why) &&
         tagResponses_.open(f + kFiles[3], "tag_time,onset,peak,amplitude_us", why);
}

void EdaOutputs::addSample(double time, float conductanceUs, bool onWrist, bool filled) {
  if (!times_.empty() && !(time > times_.back())) return;  // the decomposition needs rising times
  values_.push_back(conductanceUs);
  flags_.push_back((onWrist ? 0u : EDA_INPUT_OFF_WRIST) | (filled ? EDA_INPUT_FILLED : 0u));
  times_.push_back(time);
}

bool EdaOutputs::finish(std::string &why) {
  ran_ = true;
  EdaCallbacks cb{};
  cb.userData = this;
  cb.sample = [](void *u, double time, float tonic, float phasic, uint32_t quality) {
    auto &o = *static_cast<EdaOutputs *>(u);
    o.phasic_.beginRow(time);
    o.phasic_.addFloat(tonic);
    o.phasic_.addFloat(phasic);
    o.phasic_.addInt(quality);
    o.phasic_.endRow();
    if (std::isfinite(tonic)) {
      ++o.decomposed_;
      if ((quality & ~static_cast<uint32_t>(EDA_Q_SETTLING)) == 0) {
        o.sclSum_ += tonic;
        ++o.sclCount_;
      }
    }
    if ((quality & ~static_cast<uint32_t>(EDA_Q_SETTLING)) != 0) ++o.flagged_;
  };
  cb.response = [](void *u, const EdaScr *r) {
    auto &o = *static_cast<EdaOutputs *>(u);
    o.scr_.beginRow(r->onset);
    o.scr_.addDouble(r->peak);
    o.scr_.addFloat(r->amplitudeUs);
    o.scr_.addFloat(r->riseS);
    o.scr_.addFloat(r->halfRecoveryS);
    o.scr_.addInt(r->flags);
    o.scr_.endRow();
    ++o.responses_;
    if (r->flags == 0) {
      ++o.cleanResponses_;
      o.amplitudeSum_ += r->amplitudeUs;
    }
  };
  cb.minute = [](void *u, double start, float scl, int32_t count, float amplitudeSum) {
    auto &o = *static_cast<EdaOutputs *>(u);
    o.minutes_.beginRow(start);
    o.minutes_.addFloat(scl);
    o.minutes_.addInt(count);
    o.minutes_.addFloat(amplitudeSum);
    o.minutes_.endRow();
  };
  cb.event = [](void *u, double tag, const EdaScr *r) {
    auto &o = *static_cast<EdaOutputs *>(u);
    const float nan = std::nanf("");
    o.tagResponses_.beginRow(tag);
    o.tagResponses_.addDouble(r ? r->onset : std::nan(""));
    o.tagResponses_.addDouble(r ? r->peak : std::nan(""));
    o.tagResponses_.addFloat(r ? r->amplitudeUs : nan);
    o.tagResponses_.endRow();
    if (r != nullptr) ++o.tagsWithResponse_;
  };
  bool ok = true;
  if (!values_.empty()) {
    const int rc = EdaOffline_processWithModel(values_.data(), flags_.data(), times_.data(),
                                               static_cast<int64_t>(values_.size()), nominalRate(times_), 0.0,
                                               tags_.data(), static_cast<int32_t>(tags_.size()), nullptr, &cb, &model_);
    modelKnown_ = rc == 0;
    if (rc != 0) {
      why =
          rc == -2 ? "out of memory decomposing the skin conductance" : "the skin conductance could not be decomposed";
      ok = false;
    }
  } else {
    for (double t : tags_) cb.event(this, t, nullptr);
  }
  for (CsvFile *csv : {&phasic_, &scr_, &minutes_, &tagResponses_}) {
    std::string w;
    if (!csv->close(w)) {
      if (ok) why = w;
      ok = false;
    }
  }
  values_ = {};
  flags_ = {};
  times_ = {};
  return ok;
}

void EdaOutputs::writeSummary(std::ostream &j) const {
  j << ",\n  \"eda\": {\"responses\": " << responses_ << ", \"clean_responses\": " << cleanResponses_
    << ", \"mean_amplitude_us\": ";
  if (cleanResponses_ > 0) {
    j << amplitudeSum_ / static_cast<double>(cleanResponses_);
  } else {
    j << "null";
  }
  j << ", \"mean_scl_us\": ";
  if (sclCount_ > 0) {
    j << sclSum_ / static_cast<double>(sclCount_);
  } else {
    j << "null";
  }
  j << ", \"decomposed_samples\": " << decomposed_ << ", \"flagged_samples\": " << flagged_
    << ", \"tags\": " << tags_.size() << ", \"tags_with_response\": " << tagsWithResponse_;
  // The model's time constants, and whether they were fitted to this
  // recording's own responses (null when nothing was decomposed).
  j << ", \"tau1_s\": ";
  if (modelKnown_) {
    j << model_.tau1S << ", \"tau2_s\": " << model_.tau2S << ", \"time_constants\": \""
      << (model_.source == EDA_TAU_FITTED  ? "fitted"
          : model_.source == EDA_TAU_GIVEN ? "given"
                                           : "default")
      << "\", \"time_constants_responses\": " << model_.responsesFitted;
  } else {
    j << "null, \"tau2_s\": null, \"time_constants\": null, \"time_constants_responses\": 0";
  }
  j << "}";
}

}  // namespace tavric::decoder
