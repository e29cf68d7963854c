#include "platform/linux/secret_credential_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include "base/thread.h"

namespace varnock::platform::linux_impl {
namespace {

// A call is withdrawn this long before its deadline, so that it can settle by the deadline: a
// dismissed question ends it at once; a keyring that does not answer at all (or a withdrawal
// libsecret never completes) is left behind at the deadline.
constexpr std::chrono::milliseconds kWithdrawGrace{500};

// At close, how long the withdrawn calls may take to settle: the keyring takes its question off the
// screen and says so. Only a keyring that does not answer at all holds the close this long.
constexpr std::chrono::seconds kCloseSettle{10};

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.zabrio.varnock.engine.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

CredentialError error_code(const GError* error) {
  // The keyring's own error code; never zero, so a failure always reads as one.
  return CredentialError{error && error->code > 0 ? static_cast<std::uint32_t>(error->code) : 1u};
}

// One keyring call in flight: filled on the store's thread, awaited by the caller.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool withdrawn = false;  // by the close, before it was done
  GCancellable* cancel = g_cancellable_new();
  GError* error = nullptr;
  SecretValue* value = nullptr;
  SecretService* service = nullptr;
  ~Pending() {
    g_object_unref(cancel);
    if (error) g_error_free(error);
    if (value) secret_value_unref(value);
    if (service) g_object_unref(service);
  }
};

using Finish = std::function<void(Pending&, GAsyncResult*)>;

// What the callback gets: the call's state and how to finish it.
struct Callback {
  std::shared_ptr<Pending> pending;
  Finish finish;
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Callback> cb(static_cast<Callback*>(data));
  std::lock_guard l(cb->pending->mu);
  cb->finish(*cb->pending, result);
  cb->pending->done = true;
  cb->pending->cv.notify_all();
}

// Runs `fn` once on the loop's thread.
void invoke(GMainContext* ctx, std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

struct SecretCredentialStore::State {
  std::chrono::milliseconds limit;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::optional<std::thread> thread;

  TimedLock probe_mu;
  bool service = false;  // a Secret Service answered; asked again at every use until one does
  std::string bus_id;    // of the bus it answered on

  std::mutex calls_mu;
  bool closing = false;
  std::set<std::shared_ptr<Pending>> calls;  // started and not yet given up by their caller

  // Starts the asynchronous call `start` (given the cancellable and the callback's data) on the
  // loop's thread and waits for it until `deadline`; then withdraws it. None when it answered, or
  // why it did not: timed out, or withdrawn by the close.
  std::optional<CredentialError> run(const std::shared_ptr<Pending>& p,
                                     std::function<void(GCancellable*, gpointer)> start, Finish finish,
                                     CredentialDeadline deadline) {
    {
      std::lock_guard l(calls_mu);
      if (closing) return CredentialError{kCredentialClosing};
      calls.insert(p);
    }
    struct Leave {
      State& s;
      const std::shared_ptr<Pending>& p;
      ~Leave() {
        std::lock_guard l(s.calls_mu);
        s.calls.erase(p);
      }
    } leave{*this, p};
    invoke(ctx, [p, start = std::move(start), finish = std::move(finish)] {
      start(p->cancel, new Callback{p, finish});
    });
    std::unique_lock l(p->mu);
    const auto settled = [&] { return p->done || p->withdrawn; };
    if (!p->cv.wait_until(l, deadline - kWithdrawGrace, settled)) {
      // Cancelled on the loop's thread, where libsecret's handlers run: one waiting on a question
      // dismisses it. The rest of the time lets the call settle, so that usually nothing of it is
      // still in flight when its caller goes on.
      invoke(ctx, [p] { g_cancellable_cancel(p->cancel); });
      p->cv.wait_until(l, deadline, settled);
      // Once withdrawn, whatever the call ends with is no answer: a lookup whose unlock question
      // was dismissed finds no item (or fails with "is locked"), a removal from a locked keyring
      // removes nothing, and several calls withdrawn at once may see each other's dismissal first.
      if (!p->withdrawn) return CredentialError{kCredentialTimedOut};
    }
    // The same holds for a call the close withdrew; the close itself waits for it to settle.
    if (p->withdrawn) return CredentialError{kCredentialClosing};
    return std::nullopt;
  }

  void close() {
    std::vector<std::shared_ptr<Pending>> open;
    {
      std::lock_guard l(calls_mu);
      closing = true;
      for (const auto& p : calls) {
        std::lock_guard pl(p->mu);
        if (p->done) continue;
        p->withdrawn = true;
        p->cv.notify_all();
        open.push_back(p);
      }
    }
    if (open.empty()) return;
    // A call waiting on a question dismisses it when cancelled, and ends once the keyring has taken
    // it off the screen; a process that ended first would leave it there, and the next start's
    // calls would wait behind it.
    invoke(ctx, [open] {
      for (const auto& p : open) g_cancellable_cancel(p->cancel);
    });
    const auto until = std::chrono::steady_clock::now() + kCloseSettle;
    for (const auto& p : open) {
      std::unique_lock l(p->mu);
      p->cv.wait_until(l, until, [&] { return p->done; });
    }
  }
};

SecretCredentialStore::SecretCredentialStore(std::chrono::milliseconds time_limit)
    : state_(std::make_unique<State>()) {
  state_->limit = time_limit;
  GMainLoop* loop = state_->loop;
  GMainContext* ctx = state_->ctx;
  state_->thread = spawn_joinable("varnock-secret-service", [loop, ctx] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
}

SecretCredentialStore::~SecretCredentialStore() {
  // Quit from inside the loop: a quit before the thread has started it would be lost, and the join
  // would wait forever (a store that never made a call).
  GMainLoop* loop = state_->loop;
  invoke(state_->ctx, [loop] { g_main_loop_quit(loop); });
  if (state_->thread) state_->thread->join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->ctx);
}

std::chrono::milliseconds SecretCredentialStore::time_limit() const { return state_->limit; }

Result<bool, CredentialError> SecretCredentialStore::service(CredentialDeadline deadline) {
  std::unique_lock l(state_->probe_mu, std::defer_lock);
  if (!l.try_lock_until(deadline)) return fail(CredentialError{kCredentialTimedOut});
  if (state_->service) return true;
  if (!state_->thread) return false;
  auto p = std::make_shared<Pending>();
  if (auto e = state_->run(
          p,
          [](GCancellable* cancel, gpointer data) {
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancel, on_done, data);
          },
          [](Pending& p, GAsyncResult* result) { p.service = secret_service_get_finish(result, &p.error); },
          deadline))
    return fail(*e);
  std::lock_guard pl(p->mu);
  state_->service = p->service != nullptr;
  if (p->service) {
    const gchar* guid = g_dbus_connection_get_guid(g_dbus_proxy_get_connection(G_DBUS_PROXY(p->service)));
    state_->bus_id = guid ? guid : "";
  }
  return state_->service;
}

Result<void, CredentialError> SecretCredentialStore::require_service(CredentialDeadline deadline) {
  auto s = service(deadline);
  if (!s) return fail(s.error());
  // Nothing stands in for a missing keyring: a session kept anywhere else would either be lost at
  // the next start while the page believed it stored, or sit unprotected in a file.
  if (!*s) return fail(CredentialError{kCredentialNoStore});
  return {};
}

void SecretCredentialStore::close() { state_->close(); }

Result<std::optional<std::string>, CredentialError> SecretCredentialStore::keyring(CredentialDeadline deadline) {
  if (auto s = require_service(deadline); !s) return fail(s.error());
  std::unique_lock l(state_->probe_mu, std::defer_lock);
  if (!l.try_lock_until(deadline)) return fail(CredentialError{kCredentialTimedOut});
  return std::optional<std::string>("secret-service:" + state_->bus_id);
}

bool SecretCredentialStore::uses_secret_service() {
  auto s = service(std::chrono::steady_clock::now() + state_->limit);
  return s.ok() && *s;
}

Result<std::optional<std::string>, CredentialError> SecretCredentialStore::read(const std::string& target,
                                                                                CredentialDeadline deadline) {
  if (auto s = require_service(deadline); !s) return fail(s.error());
  auto p = std::make_shared<Pending>();
  const auto unanswered = state_->run(
      p,
      [target](GCancellable* cancel, gpointer data) {
        secret_password_lookup(schema(), cancel, on_done, data, "target", target.c_str(), nullptr);
      },
      [](Pending& p, GAsyncResult* result) { p.value = secret_password_lookup_binary_finish(result, &p.error); },
      deadline);
  std::lock_guard l(p->mu);
  if (unanswered) return fail(*unanswered);
  if (p->error) return fail(error_code(p->error));
  if (!p->value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(p->value, &length);
  return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
}

Result<void, CredentialError> SecretCredentialStore::write(const std::string& target, const std::string& user_name,
                                                           std::string_view blob, CredentialDeadline deadline) {
  if (blob.empty() || blob.size() > kMaxCredentialBlobBytes) return fail(CredentialError{kCredentialInvalidParameter});
  if (auto s = require_service(deadline); !s) return fail(s.error());
  // The value object keeps its own copy; the keyring wipes it on release.
  SecretValue* value = secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  auto p = std::make_shared<Pending>();
  p->value = value;  // released with the call's state, after the store has used it
  const auto unanswered = state_->run(
      p,
      [target, user_name, value](GCancellable* cancel, gpointer data) {
        secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value, cancel, on_done, data,
                                     "target", target.c_str(), "user", user_name.c_str(), nullptr);
      },
      [](Pending& p, GAsyncResult* result) {
        if (!secret_password_store_finish(result, &p.error) && !p.error) {
          p.error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "not stored");
        }
      },
      deadline);
  std::lock_guard l(p->mu);
  if (unanswered) return fail(*unanswered);
  if (p->error) return fail(error_code(p->error));
  return {};
}

Result<void, CredentialError> SecretCredentialStore::remove(const std::string& target, CredentialDeadline deadline) {
  if (auto s = require_service(deadline); !s) return fail(s.error());
  auto p = std::make_shared<Pending>();
  const auto unanswered = state_->run(
      p,
      [target](GCancellable* cancel, gpointer data) {
        secret_password_clear(schema(), cancel, on_done, data, "target", target.c_str(), nullptr);
      },
      // Answers false without an error when nothing matched: already absent.
      [](Pending& p, GAsyncResult* result) { (void)secret_password_clear_finish(result, &p.error); },
      deadline);
  std::lock_guard l(p->mu);
  if (unanswered) return fail(*unanswered);
  if (p->error) return fail(error_code(p->error));
  return {};
}

std::shared_ptr<CredentialStore> make_secret_credential_store() {
  return std::make_shared<SecretCredentialStore>();
}

}  // namespace varnock::platform::linux_impl
