// The version a caller compiles against, the one the library reports and the
// project's (CMakeLists.txt, which names the shared object and the package
// files) are one.
#include <gtest/gtest.h>

#include <string>

#include "tavric/platform/version.h"

TEST(Version, HeaderLibraryAndProjectAgree) {
  const std::string composed = std::to_string(TAVRIC_VERSION_MAJOR) + "." + std::to_string(TAVRIC_VERSION_MINOR) +
                               "." + std::to_string(TAVRIC_VERSION_PATCH);
  EXPECT_EQ(composed, TAVRIC_VERSION_STRING);
  EXPECT_EQ(std::string(TAVRIC_PROJECT_VERSION), TAVRIC_VERSION_STRING);
  EXPECT_EQ(std::string(tavric_version()), TAVRIC_VERSION_STRING);
  EXPECT_EQ(TAVRIC_VERSION_NUMBER,
            TAVRIC_VERSION_MAJOR * 10000 + TAVRIC_VERSION_MINOR * 100 + TAVRIC_VERSION_PATCH);
}
