// The calling thread's stack as text, for records of failures that a caller
// catches (an exception escaping a handler): one frame per line.
#pragma once

#include <string>

namespace platform {

// The frames above this call (the innermost first), `skip` of them left out
// besides this function's own; at most 64 frames.
std::string CurrentStack(int skip = 0);

}  // namespace platform
