// Both declarations of every native method in one translation unit: the one
// javac derives from TavriloCWrapper.java and the library's own.
#include "com_quelton_tavrilo_TavriloCWrapper.h"
#include "tavric/bridge/jni_entry_points_internal.h"
