// EDF+ export of a decoded run (EDFlib, Debian's libedf-dev).
//
// The EDF file is made from the run folder's CSV files, so it holds exactly
// what the decoder wrote there: BVP, EDA, three acceleration axes,
// temperature and battery, each at its own rate, and annotations for tags,
// on/off-wrist changes, filled gaps and stretches without data. It is
// written as it is read: the CSV files are read once for the ranges, the
// placement and the annotations (the header needs their number), and once
// more to write each data record as it fills, so a day of BVP is never held
// in memory.
//
// Times. The decoder dates a sample at the end of its sample period (the
// first 64 Hz BVP sample of a run is at start + 1/64 s); EDF places sample k
// of a signal at file start + k / rate. So the file starts at the run's
// start and the sample dated t in the CSV is sample round((t - start) * rate) - 1.
// A stretch where a signal has no sample (it starts late, a temperature
// packet never came, it ends before the file does) holds the nearest
// sample's value and is annotated "no data <signal>".
#ifndef TAVRIC_TOOLS_DECODER_EDF_WRITER_H
#define TAVRIC_TOOLS_DECODER_EDF_WRITER_H

#include <array>
#include <string>
#include <vector>

#include "run_decoder.h"

namespace tavric::decoder {

// One signal of an EDF file as written.
struct EdfSignal {
  std::string label;       // "BVP", "EDA", "ACC X", ...
  std::string unit;        // "counts", "uS", "g", "degC", "fraction"
  double rate = 0.0;       // samples per second
  long long samples = 0;   // CSV rows written (excluding held samples)
  long long held = 0;      // samples written where the signal had none
  long long dropped = 0;   // CSV rows not written: not after the previous row on the sample grid
  double physicalMin = 0.0, physicalMax = 0.0;
  int digitalMin = 0, digitalMax = 0;
  double step = 0.0;        // physical value of one digital step
  double resolution = 0.0;  // the finest difference the signal shows (see edf_writer.cpp)
};

struct EdfSummary {
  double start = 0.0;           // s since 1970, the file's start
  double recordDuration = 0.0;  // s
  long long records = 0;
  std::vector<EdfSignal> signals;
  long long annotations = 0;
  long long annotationsDropped = 0;  // beyond what the file's annotation space holds
  std::vector<std::string> notes;    // channels left out and why
};

// Writes the run in folder (its summary.json, INFO and CSV files) as the
// EDF+ file path. gaps: the run's filled gaps (RunDecoder::gaps), may be empty.
// false with why when the folder cannot be read or the file cannot be written.
bool writeRunEdf(const std::string &folder, const std::vector<FilledGap> &gaps, const std::string &path,
                 EdfSummary &summary, std::string &why);

}  // namespace tavric::decoder

#endif
