// The binary-node targets read each input both ways: as a frame that unpacks
// to a node's bytes, and as a node's bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kolvanic/binary/codec.h"

template <class Check>
int CheckNodeInput(const uint8_t* data, size_t size, Check check) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto body = kolvanic::binary::Unpack(input)) check(*body);
  check(input);
  return 0;
}
