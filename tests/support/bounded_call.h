#pragma once
// A call that must return at all: run on a thread of its own and waited for within a generous
// bound. One that has not returned by then is the fault (a hang); the test then makes it return
// (opens the other end of the FIFO it waits on), so that the thread can be joined and the test
// reports instead of being killed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace varnock::testing {

// True when `call` returned within `limit`; otherwise `unstick` is run and the call awaited.
inline bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                           const std::function<void()>& unstick) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    call();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  if (!in_time) unstick();
  runner.join();
  return in_time;
}

// Releases whoever waits on the FIFO at `path` to open or read it: a writer comes and goes, so
// the open completes and the read sees the end.
inline void release_fifo_readers(const std::filesystem::path& path) {
  for (int tries = 0; tries < 1000; ++tries) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Releases whoever waits on the FIFO at `path` to open or write it: a reader comes and reads to the
// end, so the open completes and every write finds room.
inline void release_fifo_writers(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char sink[65536];
  for (ssize_t n = 1; n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));) n = ::read(fd, sink, sizeof sink);
  ::close(fd);
}

}  // namespace varnock::testing
