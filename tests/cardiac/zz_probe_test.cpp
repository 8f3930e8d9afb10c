/*
 * Prints what the HRV callback receives when nearly all intervals of a long run are flagged, for
 * several small numbers of unflagged ones; it asserts nothing.
 */
#include "tavric/cardiac/ibi_manager.h"
#include <gtest/gtest.h>
#include <cmath>
namespace {
int calls = 0; int lastCount = -1; double lastLf = 0;
void onHrv(void *, int, int count, int, double si, double lf, double hf, float meanHr, double, double, double) { ++calls; lastCount = count; lastLf = lf; printf("count %d si %g lf %g hf %g hr %g\n", count, si, lf, hf, meanHr);}
TEST(Probe, HrvOnEmptyAndTinyWindows) {
  for (int good : {0, 1, 2, 3, 5}) {
    IBIManager *m = nullptr;
    IBIManager_init(&m, 0);
    IBIManager_setStartingTimestamp(m, 1000.0);
    m->hrvEnabled = 1; m->onHrv = onHrv;
    calls = 0;
    // settle reference then feed mostly flagged
    for (int i = 0; i < 9; ++i) IBIManager_addRawIbiWithValidity(m, 0, 0.8f);
    int validLeft = good == 0 ? 0 : good + 3;
    for (int i = 0; i < 1000; ++i) {
      // The countdown starts after i = 600 because && skips the decrement before that; good = 2
      // gives five zero flags, at 601 to 605.
      int v = (i > 600 && validLeft-- > 0) ? 0 : 2;
      IBIManager_addRawIbiWithValidity(m, v, 0.8f);
    }
    printf("good=%d calls=%d goodWrite=%d\n", good, calls, m->goodBuffer->writeIndex);
    IBIManager_dealloc(m);
  }
}
}
