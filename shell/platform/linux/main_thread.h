#pragma once
// Carries work to the GTK main thread. Calls are accepted only while the event loop can still run
// them; once it has ended, waiting callers are released and told so instead of blocking forever.
#include <functional>

namespace varnock::platform::linux_impl {

class MainThread {
 public:
  // Marks the calling thread as the main thread and starts accepting calls.
  static void open();
  // Stops accepting calls and releases every caller still waiting; called on the main thread after
  // the loop has ended.
  static void close();
  static bool on_main();
  // Runs `fn` on the main thread and waits for it; runs it at once when already there. Answers false,
  // without running it, when the loop no longer accepts work.
  static bool call(std::function<void()> fn);
  // Queues `fn` for the main thread without waiting (also from the main thread itself: it then runs
  // on a later turn of the loop). Answers false when the loop no longer accepts work.
  static bool post(std::function<void()> fn);
};

}  // namespace varnock::platform::linux_impl
