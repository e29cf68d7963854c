#pragma once
// The single-instance guard: one running instance per application identifier and user session.
//
// The first start holds an exclusive lock file and listens on a UNIX socket in the user's runtime
// folder ($XDG_RUNTIME_DIR, else a 0700 folder of its own under the temporary folder); the socket
// is mode 0700 and every peer's user id is checked (SO_PEERCRED), so another user can neither raise
// windows nor hand arguments in. A later start connects (waiting up to 1 s for the first instance to
// listen), hands over its working folder and arguments, each whole and in order, waits up to 10 s
// for the receipt, and then its caller ends the process with status 0, whatever came of it.
//
// Framework use, in AppBuilder::build() before any window exists:
//   auto claim = claim_single_instance(identifier, args, cwd, [weak_app, hook](auto args, auto cwd) {...});
//   if (claim.role == InstanceRole::Second) std::exit(0);
//   keep claim.guard for the life of the application (it stops listening when destroyed).
// `on_handover` runs on the thread of the GLib default main context (the GTK main loop).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnock::platform::linux_impl {

inline constexpr int kHandoverConnectWaitMs = 1000;
inline constexpr int kHandoverReceiptWaitMs = 10000;
inline constexpr int kHandoverReadWaitMs = 2000;
inline constexpr std::size_t kMaxHandoverBytes = 1 << 20;
inline constexpr std::size_t kMaxHandoverArgs = 4096;

using HandoverFn = std::function<void(std::vector<std::string> args, std::string cwd)>;

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

enum class InstanceRole {
  First,      // this process is the instance; `guard` holds the claim
  Second,     // another instance runs: the hand-over was attempted, end the process with status 0
  Unguarded,  // the guard could not be set up (`error` says why); run without it
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::Unguarded;
  std::unique_ptr<InstanceGuard> guard;
  std::string error;
  bool handed_over = false;  // Second: the running instance confirmed the receipt
};

// Runs a task on the event-loop thread; empty: the GLib default main context.
using PostFn = std::function<void(std::function<void()>)>;

// `runtime_dir` empty: $XDG_RUNTIME_DIR, else the private fallback folder.
InstanceClaim claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd, HandoverFn on_handover,
                                    const std::string& runtime_dir = {}, PostFn post = {});

// Folder that holds the socket and lock file for the current user (created 0700 when it is ours).
std::string instance_runtime_dir();

}  // namespace varnock::platform::linux_impl
