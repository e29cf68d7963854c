#include "platform/linux/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace varnock::platform::linux_impl {
namespace {

enum class CallState { Pending, Running, Done, Cancelled };

struct Call {
  std::function<void()> fn;
  bool wait = false;
  CallState state = CallState::Pending;
};

struct Dispatcher {
  std::mutex mu;
  std::condition_variable cv;
  bool accepting = false;
  std::thread::id main_id;
  std::list<std::shared_ptr<Call>> pending;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: detached threads may still call in
  return *d;
}

// One idle source per queued call; each takes the oldest call. The call itself travels through our
// own locked queue, not through GLib's source data, so the hand-over is visible to thread checkers.
gboolean dispatch(gpointer) {
  auto& d = dispatcher();
  std::shared_ptr<Call> call;
  {
    std::lock_guard l(d.mu);
    if (d.pending.empty()) return G_SOURCE_REMOVE;  // cancelled when the loop ended
    call = d.pending.front();
    d.pending.pop_front();
    call->state = CallState::Running;
  }
  try {
    call->fn();
  } catch (...) {
    // A hook's exception must not unwind through GLib's C frames.
  }
  std::function<void()> finished;
  {
    std::lock_guard l(d.mu);
    call->state = CallState::Done;
    finished.swap(call->fn);
  }
  d.cv.notify_all();
  // Dropped outside the lock: a capture's destructor may itself ask on_main() or post (a scheme
  // request answered here releases its last reference), which would deadlock under it.
  finished = nullptr;
  return G_SOURCE_REMOVE;
}

bool enqueue(std::function<void()> fn, bool wait) {
  auto& d = dispatcher();
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  call->wait = wait;
  std::unique_lock l(d.mu);
  if (!d.accepting) return false;
  d.pending.push_back(call);
  // g_idle_add, not g_main_context_invoke: a post from the main thread must not run re-entrantly.
  g_idle_add_full(G_PRIORITY_DEFAULT, dispatch, nullptr, nullptr);
  if (!wait) return true;
  d.cv.wait(l, [&] { return call->state == CallState::Done || call->state == CallState::Cancelled; });
  return call->state == CallState::Done;
}

}  // namespace

void MainThread::open() {
  auto& d = dispatcher();
  std::lock_guard l(d.mu);
  d.main_id = std::this_thread::get_id();
  d.accepting = true;
}

void MainThread::close() {
  auto& d = dispatcher();
  std::list<std::shared_ptr<Call>> dropped;
  {
    std::lock_guard l(d.mu);
    d.accepting = false;
    for (auto& call : d.pending) call->state = CallState::Cancelled;
    dropped.swap(d.pending);
  }
  d.cv.notify_all();
  // Released outside the lock, for the same reason as in dispatch().
  dropped.clear();
}

bool MainThread::on_main() {
  auto& d = dispatcher();
  std::lock_guard l(d.mu);
  return d.main_id == std::this_thread::get_id();
}

bool MainThread::call(std::function<void()> fn) {
  if (on_main()) {
    fn();
    return true;
  }
  return enqueue(std::move(fn), true);
}

bool MainThread::post(std::function<void()> fn) { return enqueue(std::move(fn), false); }

}  // namespace varnock::platform::linux_impl
