// Base of every object that hands callbacks to asynchronous operations: a
// callback made by wrap() does nothing once its owner is destroyed, so a late
// completion never reaches a dead object. Event-loop thread only; no locks.
#pragma once

#include <memory>
#include <utility>

namespace mr::util {

class callback_wrapper_t {
 public:
  callback_wrapper_t() : destroyed(std::make_shared<bool>(false)) {}
  // Runs after the derived object's members are gone; wrapped callables keep the flag alive.
  ~callback_wrapper_t() { *destroyed = true; }
  callback_wrapper_t(const callback_wrapper_t&) = delete;
  callback_wrapper_t& operator=(const callback_wrapper_t&) = delete;

  // A copyable callable that forwards any arguments to f while the owner lives, and
  // afterwards discards them. It returns nothing.
  template <class F>
  auto wrap(F&& f) {
    // A set flag is never cleared: callables made before stay inert, new ones get a fresh flag.
    if (*destroyed) destroyed = std::make_shared<bool>(false);
    return [flag = destroyed, f = std::forward<F>(f)](auto&&... args) mutable {
      if (*flag) return;
      static_cast<void>(f(std::forward<decltype(args)>(args)...));
    };
  }

 protected:
  std::shared_ptr<bool> destroyed;
};

}  // namespace mr::util
