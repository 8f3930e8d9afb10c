#include "tavric/platform/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tavric/platform/system_log_internal.h"

namespace {

// The one piece of process-wide state besides the tables: messages come from
// deep inside records that hold no caller context, as they would reach
// standard output or the system log, which are process-wide too. Atomics, so
// that a handler set while another thread logs is a race of values, not of
// memory; handler and userData may pair wrongly for a message or two then.
std::atomic<TavricLogHandler> gHandler{nullptr};
std::atomic<void *> gUserData{nullptr};
std::atomic<int> gLevel{TAVRIC_LOG_INFO};

}  // namespace

extern "C" {

void tavric_setLogHandler(TavricLogHandler handler, void *userData) {
  gUserData.store(userData);
  gHandler.store(handler);
}

int tavric_setLogLevel(int level) { return gLevel.exchange(level); }

void tavric_defaultLogHandler(void *, int, const char *tag, const char *message) {
  if (tag != nullptr && std::strcmp(tag, TAVRIC_LOG_SYSTEM_TAG) == 0) {
    tavric_system_log("%s", message);
    return;
  }
  std::fputs(message, stdout);
  std::fputc('\n', stdout);
}

void tavric_log(int level, const char *tag, const char *format, ...) {
  if (level < gLevel.load() || format == nullptr) return;
  char message[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (length < 0) return;
  size_t end = std::strlen(message);
  if (end > 0 && message[end - 1] == '\n') message[end - 1] = '\0';
  const TavricLogHandler handler = gHandler.load();
  void *userData = gUserData.load();
  const char *t = tag != nullptr ? tag : "tavric";
  if (handler != nullptr) {
    handler(userData, level, t, message);
  } else {
    tavric_defaultLogHandler(nullptr, level, t, message);
  }
}

}  // extern "C"
