// The one translation unit of test_recording that owns the allocation counter.
#define TAVRIC_ALLOC_COUNTER_DEFINE
#include "support/alloc_counter.h"
