// A bare conversation for the window rules' tests.
#pragma once

#include <string>
#include <utility>

#include "app/model/chat.h"

namespace app::mainwindow {

inline model::Conversation Conv(std::string id, std::string name = "", bool group = false) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.isGroup = group;
  return c;
}

}  // namespace app::mainwindow
