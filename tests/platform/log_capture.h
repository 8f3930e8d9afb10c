// The library's messages while a test looks at them, collected through the
// log handler instead of standard output: one line each, as the default
// handler would print them. The host glue's own messages (the system log's
// tag) still go to the system log, which some tests read apart. Not nested:
// captureMessages again starts over.
#ifndef TAVRIC_TESTS_PLATFORM_LOG_CAPTURE_H
#define TAVRIC_TESTS_PLATFORM_LOG_CAPTURE_H

#include <string>

#include "tavric/platform/log.h"

namespace tavric_test {

inline std::string &collectedMessages() {
  static std::string text;
  return text;
}

inline void collectMessage(void *, int level, const char *tag, const char *message) {
  if (std::string(tag) == TAVRIC_LOG_SYSTEM_TAG) {
    tavric_defaultLogHandler(nullptr, level, tag, message);
    return;
  }
  collectedMessages() += message;
  collectedMessages() += '\n';
}

inline void captureMessages() {
  collectedMessages().clear();
  tavric_setLogHandler(collectMessage, nullptr);
}

// What was said since captureMessages; the default handler again.
inline std::string capturedMessages() {
  tavric_setLogHandler(nullptr, nullptr);
  std::string text;
  text.swap(collectedMessages());
  return text;
}

}  // namespace tavric_test

#endif
