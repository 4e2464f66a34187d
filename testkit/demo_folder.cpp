#include "testkit/demo_folder.h"

namespace testkit {

// In the build folder's source_folder.cpp (see testkit/CMakeLists.txt).
extern const char kSourceFolder[];

std::filesystem::path ShippedDemoFolder() { return std::filesystem::path(kSourceFolder) / "demo"; }

}  // namespace testkit
