// Test access to a client's internals: the one friend of Client. A peer is a
// light handle; make one where needed with ClientTestPeer(*client).
#pragma once

#include <functional>
#include <memory>

#include "kolvanic/client.h"

namespace kolvanic {

class ClientTestPeer {
 public:
  explicit ClientTestPeer(Client& c) : c_(c) {}

  // Changes the options of a client the test owns (production gives them
  // once, at construction).
  void changeOptions(const std::function<void(Client::Options&)>& change) {
    c_.changeSettings([&](Client::Settings& s) { change(s.options); });
  }
  // The hooks as set.
  std::shared_ptr<const Client::Hooks> hooks() const { return c_.hooks(); }

 private:
  Client& c_;
};

}  // namespace kolvanic
