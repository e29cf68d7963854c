#pragma once
// Named threads. Linux keeps only 15 bytes of a thread name; the full name stays with the wrapper so
// tests and diagnostics can see it.
#include <cstddef>
#include <functional>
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

}  // namespace varnock
