// The encrypted transport's client (see kolvanic/internal/client_impl.h).
#pragma once

#include "kolvanic/internal/client_impl.h"

namespace kolvanic {

using Client = internal::ClientImpl;

}  // namespace kolvanic
