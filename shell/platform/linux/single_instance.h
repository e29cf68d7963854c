#pragma once
// The single-instance guard: one running instance per application identifier and website-data
// folder (so per user, whatever the environment a start was given).
//
// The first start holds an exclusive lock file and listens on a UNIX socket in the website-data
// folder, which must be the user's own and closed to others' writes; the socket is mode 0700 and
// every peer's user id is checked (SO_PEERCRED), so another user can neither raise windows nor hand
// arguments in. A lock file that another account could open (not the user's, any group or other
// permission bit, any ACL entry; as a restore from a backup leaves it) is never taken for a running
// instance: unless a listener of the user's answers, a private lock file is put in its place; so is
// one the user cannot open (root's, after a start with sudo). Only a listener of the user's makes a
// lock "held by another instance": one that can be neither opened nor replaced leaves the start
// unguarded. A later start connects (waiting up to 1 s for the first instance to listen), hands over
// its working folder and arguments, each whole and in order, and waits up to 10 s for the receipt;
// its caller then says so and ends the process with status 0, or, when nothing of the user's took the
// hand-over, says why and fails. Its activation token ($XDG_ACTIVATION_TOKEN, else
// $DESKTOP_STARTUP_ID) travels with the arguments, so that the running instance may bring its
// window forward where the desktop prevents focus stealing. The guard serves every connection at
// once, each bounded by kHandoverReadWaitMs, so an idle peer never holds up a real second start.
//
// Framework use, in AppBuilder::build() before any window exists:
//   auto claim = claim_single_instance(identifier, args, cwd, [weak_app, hook](Handover h) {...}, data_dir);
//   if (claim.role == InstanceRole::Second) claim.handed_over ? say kHandedOverLine, exit 0 : fail with claim.error;
//   keep claim.guard for the life of the application; destroying it removes the socket.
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
inline constexpr std::size_t kMaxHandoverPeers = 8;  // connections served at once; the oldest goes first
inline constexpr std::size_t kMaxActivationTokenBytes = 1024;
// What a start that handed over says on standard error before it ends with status 0.
inline constexpr const char* kHandedOverLine = "Varnock is already running: handed over to it.";

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  std::string activation_token;  // empty: none came (or it was not printable ASCII)
};
using HandoverFn = std::function<void(Handover)>;

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

enum class InstanceRole {
  First,      // this process is the instance; `guard` holds the claim
  Second,     // another instance holds the claim: `handed_over` says whether it took the arguments
  Unguarded,  // the guard could not be set up (`error` says why); run without it, saying so
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::Unguarded;
  std::unique_ptr<InstanceGuard> guard;
  std::string error;
  bool handed_over = false;  // Second: the running instance confirmed the receipt; else `error` says why not
};

// Runs a task on the event-loop thread; empty: the GLib default main context.
using PostFn = std::function<void(std::function<void()>)>;

// `folder` holds the lock file and the socket: the website-data folder, which every start of the
// user on that data derives alike (a start given no XDG_RUNTIME_DIR, as after `su -`, included).
// Unguarded when it is not the user's own or others may write in it, or when its lock file can be
// neither opened nor replaced and nothing of the user's answers. A second start hands over
// activation_token_from_environment().
InstanceClaim claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd, HandoverFn on_handover, const std::string& folder,
                                    PostFn post = {});

// $XDG_ACTIVATION_TOKEN, else $DESKTOP_STARTUP_ID, when printable ASCII of at most
// kMaxActivationTokenBytes; else empty.
std::string activation_token_from_environment();

}  // namespace varnock::platform::linux_impl
