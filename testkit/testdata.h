// Reading a test's fixture files: ctest passes the package's testdata folder
// in ORVANE_TESTDATA.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace testkit {

// The whole content of <ORVANE_TESTDATA>/<name>; empty when it can't be read.
inline std::string ReadTestData(const std::string& name) {
  const char* dir = std::getenv("ORVANE_TESTDATA");
  std::ifstream in(std::string(dir ? dir : "testdata") + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testkit
