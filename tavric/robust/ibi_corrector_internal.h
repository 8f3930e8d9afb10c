// What the beat detector asks of its own corrector beyond the public calls.
#ifndef TAVRIC_ROBUST_IBI_CORRECTOR_INTERNAL_H
#define TAVRIC_ROBUST_IBI_CORRECTOR_INTERNAL_H

#include "tavric/robust/ibi_corrector.h"

namespace tavric::robust {

// Decides and reports the intervals held, then forgets the rhythm learnt
// (local median and thresholds), as at the start: the detector found it had
// been reporting every other beat, so that rhythm is not the heart's.
void forgetRhythm(RobustIbiCorrector *p);

}  // namespace tavric::robust

#endif
