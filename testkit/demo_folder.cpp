#include "testkit/demo_folder.h"

namespace testkit {

std::filesystem::path ShippedDemoFolder() { return std::filesystem::path(ORVANE_SOURCE_DIR) / "demo"; }

}  // namespace testkit
