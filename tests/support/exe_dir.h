// The folder of the running test program: fixtures made from the shared data
// at the first run are kept beside it in the build tree.
#ifndef TAVRIC_TESTS_SUPPORT_EXE_DIR_H
#define TAVRIC_TESTS_SUPPORT_EXE_DIR_H

#include <unistd.h>

#include <string>

namespace tavric_test {

inline std::string exeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  const std::string s(buf);
  return s.substr(0, s.rfind('/'));
}

}  // namespace tavric_test

#endif
