// A participant with an ID and a name, for the composer's tests.
#pragma once

#include <string>
#include <utility>

#include "app/model/chat.h"

namespace app::compose {

inline model::Participant Person(std::string id, std::string name) {
  model::Participant p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

}  // namespace app::compose
