// The core's threads live until the process ends, by design. Ending the test
// process without running static destructors keeps a thread that is still
// finishing a request from touching objects that are already destroyed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}
