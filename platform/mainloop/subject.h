// A small publish/subscribe type for the main thread: subscribers are called
// synchronously, in subscription order, with every value published while they
// are subscribed (no replay). A Subscription ends its subscription when it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace platform::mainloop {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { Cancel(); }
  void Cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }

 private:
  std::function<void()> cancel_;
};

template <class... Args>
class Subject {
 public:
  using Handler = std::function<void(const Args&...)>;

  [[nodiscard]] Subscription Subscribe(Handler fn) {
    auto slot = std::make_shared<Slot>(Slot{std::move(fn), true});
    state_->slots.push_back(slot);
    std::weak_ptr<State> weak = state_;
    std::weak_ptr<Slot> weakSlot = slot;
    return Subscription([weak, weakSlot] {
      auto s = weak.lock();
      auto sl = weakSlot.lock();
      if (!s || !sl) return;
      sl->active = false;
      std::erase(s->slots, sl);
    });
  }

  // Calls every subscriber; one that unsubscribes during the call is not called afterwards.
  void Publish(const Args&... args) {
    auto slots = state_->slots;  // subscribers added during publishing wait for the next value
    for (auto& s : slots) {
      if (s->active) s->fn(args...);
    }
  }

  size_t SubscriberCount() const { return state_->slots.size(); }

 private:
  struct Slot {
    Handler fn;
    bool active;
  };
  struct State {
    std::vector<std::shared_ptr<Slot>> slots;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform::mainloop
