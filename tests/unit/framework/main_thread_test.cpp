#include "platform/linux/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace varnock::platform::linux_impl {
namespace {

// The loop here is GLib's default context, as under GTK; no display is needed.
TEST(MainThreadDispatch, ThreadCallsRunOnTheLoopThreadAndAreAwaited) {
  MainThread::open();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto main_id = std::this_thread::get_id();
  std::atomic<int> on_main{0}, done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      int seen = 0;
      bool ran = MainThread::call([&] {
        seen = 1;
        if (std::this_thread::get_id() == main_id) on_main++;
      });
      // The call has completed when it returns.
      if (ran && seen == 1) done++;
    });
  }
  std::thread stopper([&] {
    while (done.load() < 8) std::this_thread::yield();
    MainThread::post([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  for (auto& w : workers) w.join();
  stopper.join();
  MainThread::close();
  g_main_loop_unref(loop);
  EXPECT_EQ(on_main.load(), 8);
  EXPECT_EQ(done.load(), 8);
}

TEST(MainThreadDispatch, ThreadCallsAfterTheLoopEndedAreRefusedAndWaitersReleased) {
  MainThread::open();
  // Queued while no loop runs, then the loop is declared over: the waiter must not hang.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = MainThread::call([] {}) ? 1 : 0; });
  while (g_main_context_pending(nullptr) == FALSE) std::this_thread::yield();
  MainThread::close();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  std::thread late([&] { result = MainThread::call([] {}) ? 1 : 0; });
  late.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(MainThread::post([] {}));
  // Drain the cancelled source so it cannot leak into another test.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThreadDispatch, OnTheMainThreadACallRunsAtOnce) {
  MainThread::open();
  bool ran = false;
  EXPECT_TRUE(MainThread::call([&] { ran = true; }));
  EXPECT_TRUE(ran);
  MainThread::close();
}

}  // namespace
}  // namespace varnock::platform::linux_impl
