// A value that is only reachable while its mutex is held.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zembra {

// Every way in (lock, with_locked, copy, set) takes the mutex first; Locked holds it until the
// Locked itself is destroyed, so its reference is for that lifetime only.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Locked {
   public:
    explicit Locked(Guarded& g) : lock_(g.mutex_), value_(g.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked lock() { return Locked(*this); }

  template <class Fn>
  decltype(auto) with_locked(Fn&& fn) {
    std::lock_guard guard(mutex_);
    // Returns exactly what fn returns, references included, after the lock has ended.
    return std::forward<Fn>(fn)(value_);
  }

  T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// Readers share the lock; a writer replaces the value whole.
template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}

  // Hands out a copy, so many readers can hold the shared lock at once and none keeps a view of
  // the value after it.
  T read() const {
    std::shared_lock guard(mutex_);
    return value_;
  }

  void replace(T value) {
    std::unique_lock guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace zembra
