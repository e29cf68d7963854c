/*
 * Starts threads that carry a name. run_guarded stores the full name in a thread-local for
 * current_thread_name and gives the kernel the version cut to kernel_thread_name's 15 bytes. It
 * also catches anything the body throws, so the exception is reported on standard error instead of
 * ending the process. A pthread start packs the name and body into a heap Start that trampoline
 * takes ownership of. When creation fails, the caller still owns that Start and deletes it.
 */
#include "base/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace varnock {
namespace {

thread_local std::string t_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void run_guarded(Start& s) {
  t_name = s.name;
  // The kernel name is set only for named threads, and a failure of pthread_setname_np is ignored.
  if (!s.name.empty()) pthread_setname_np(pthread_self(), kernel_thread_name(s.name).c_str());
  try {
    s.body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %s ended by an exception: %s\n", s.name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %s ended by an unknown exception\n", s.name.c_str());
  }
}

void* trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  run_guarded(*s);
  return nullptr;
}

bool start_pthread(Start* s, std::size_t stack_bytes, bool detached, pthread_t* out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = true;
  if (stack_bytes != 0 && pthread_attr_setstacksize(&attr, stack_bytes) != 0) ok = false;
  if (ok && detached && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) ok = false;
  if (ok && pthread_create(out, &attr, trampoline, s) != 0) ok = false;
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace

std::string kernel_thread_name(const std::string& full) { return full.substr(0, 15); }

const std::string& current_thread_name() { return t_name; }

bool spawn_detached(std::string name, std::function<void()> body, std::size_t stack_bytes) {
  auto* s = new Start{std::move(name), std::move(body)};
  pthread_t tid;
  if (!start_pthread(s, stack_bytes, true, &tid)) {
    delete s;
    return false;
  }
  return true;
}

std::optional<std::thread> spawn_joinable(std::string name, std::function<void()> body,
                                          std::size_t stack_bytes) {
  if (stack_bytes == 0) {
    try {
      return std::thread([s = Start{std::move(name), std::move(body)}]() mutable { run_guarded(s); });
    } catch (...) {
      return std::nullopt;
    }
  }
  // std::thread cannot take a stack size: run a pthread and join it through a std::thread that
  // only waits for it.
  auto* s = new Start{std::move(name), std::move(body)};
  pthread_t tid;
  if (!start_pthread(s, stack_bytes, false, &tid)) {
    delete s;
    return std::nullopt;
  }
  try {
    // The waiting std::thread owns the join. If it cannot be created, the pthread is joined here
    // so it does not outlive any handle; this blocks until body ends, and then the call answers
    // none.
    return std::thread([tid] { pthread_join(tid, nullptr); });
  } catch (...) {
    pthread_join(tid, nullptr);
    return std::nullopt;
  }
}

}  // namespace varnock
