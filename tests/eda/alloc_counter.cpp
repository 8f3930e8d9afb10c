#define TAVRIC_ALLOC_COUNTER_DEFINE
#include "support/alloc_counter.h"
