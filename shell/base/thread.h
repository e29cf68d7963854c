#pragma once
// Named threads. Linux keeps only 15 bytes of a thread name; the full name stays with the wrapper so
// tests and diagnostics can see it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varnock {

inline constexpr std::size_t kDefaultStackBytes = 0;  // the system's default

// Starts a detached thread that runs `body`; any exception escaping `body` is caught and reported on
// standard error with the thread's name. Answers false when the thread cannot be created.
bool spawn_detached(std::string name, std::function<void()> body, std::size_t stack_bytes = 0);

// Starts a joinable thread with the given stack size; answers none when it cannot be created.
std::optional<std::thread> spawn_joinable(std::string name, std::function<void()> body,
                                          std::size_t stack_bytes = 0);

// The full name given to the calling thread by this wrapper (empty for an unnamed thread).
const std::string& current_thread_name();

// The name as the kernel keeps it (at most 15 bytes).
std::string kernel_thread_name(const std::string& full);

// A lock whose wait has a deadline (usable with std::unique_lock and its try_lock_until). Built on a
// condition variable rather than std::timed_mutex, whose timed wait the thread sanitizer of this
// toolchain does not follow.
class TimedLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace varnock
