/*
 * Publishes DNS-SD services through Avahi. A threaded poll loop and one client are created lazily
 * and shared; each registration gets its own entry group and GroupState, which the group callback
 * fills from the poll thread while the caller waits on it. setup_mu_ serialises setup and freeing.
 * epoch_ counts client replacements, so a group made on a failed client is never freed a second
 * time. A registration owns its group and state, and its destructor withdraws the records through
 * free_group.
 */
#include "platform/linux/avahi_dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <mutex>

namespace varnock::platform::linux_impl {
namespace {

// Turns Avahi's negative error into its magnitude, e.g. -3 becomes 3, as DnsSdFailure carries it.
std::uint32_t avahi_code(int err) { return static_cast<std::uint32_t>(err < 0 ? -err : err); }

// What the entry group's callback reports, shared between the poll thread and the requester.
struct GroupState {
  std::mutex mu;
  std::condition_variable cv;
  // Set for every final state; established only on success, error only on collision or failure.
  bool settled = false;
  bool established = false;
  int error = 0;
};

// Runs on the poll thread and takes only the state's own mutex, so the waiting requester never
// needs the poll lock.
void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto* s = static_cast<GroupState*>(userdata);
  std::lock_guard<std::mutex> hold(s->mu);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      s->settled = true;
      s->established = true;
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      s->settled = true;
      s->error = AVAHI_ERR_COLLISION;
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      s->settled = true;
      s->error = avahi_client_errno(avahi_entry_group_get_client(group));
      // Makes a failure always carry a nonzero code.
      if (s->error == 0) s->error = AVAHI_ERR_FAILURE;
      break;
    // States that are not final neither settle nor notify, so the requester keeps waiting.
    default:
      return;
  }
  s->cv.notify_all();
}

void on_client_state(AvahiClient*, AvahiClientState, void*) {}

class AvahiPublisher;

class AvahiRegistration : public DnsSdRegistration {
 public:
  AvahiRegistration(std::shared_ptr<AvahiPublisher> owner, AvahiEntryGroup* group,
                    std::unique_ptr<GroupState> state, std::uint64_t epoch)
      : owner_(std::move(owner)), group_(group), state_(std::move(state)), epoch_(epoch) {}
  ~AvahiRegistration() override;

 private:
  std::shared_ptr<AvahiPublisher> owner_;
  AvahiEntryGroup* group_;
  std::unique_ptr<GroupState> state_;
  std::uint64_t epoch_;
};

class AvahiPublisher : public DnsSdPublisher, public std::enable_shared_from_this<AvahiPublisher> {
 public:
  ~AvahiPublisher() override {
    // The poll thread stops first, so no callback runs while the client and its groups are freed.
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  Result<std::unique_ptr<DnsSdRegistration>, DnsSdFailure> register_service(
      const std::string& instance_name, const std::string& service_type, std::uint16_t port,
      std::chrono::milliseconds wait, std::chrono::milliseconds) override {
    // Held through client and group setup, and released before the wait so other registrations and
    // withdrawals can proceed meanwhile.
    std::unique_lock<std::mutex> setup(setup_mu_);
    if (int err = ensure_client(); err != 0) {
      return fail(DnsSdFailure{DnsSdFailure::Kind::Register, avahi_code(err)});
    }
    auto state = std::make_unique<GroupState>();
    // Taken under setup_mu_, so it names the client this group is created on.
    const std::uint64_t epoch = epoch_;
    // Calls on the client and group are made under the poll lock, because the poll thread runs
    // concurrently.
    avahi_threaded_poll_lock(poll_);
    AvahiEntryGroup* group = avahi_entry_group_new(client_, on_group_state, state.get());
    if (group == nullptr) {
      const int err = avahi_client_errno(client_);
      avahi_threaded_poll_unlock(poll_);
      return fail(DnsSdFailure{DnsSdFailure::Kind::Register, avahi_code(err)});
    }
    // No text records: the list ends at once.
    int err = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                            instance_name.c_str(), service_type.c_str(), nullptr, nullptr,
                                            port, nullptr);
    if (err == AVAHI_OK) err = avahi_entry_group_commit(group);
    if (err != AVAHI_OK) {
      avahi_entry_group_free(group);
      avahi_threaded_poll_unlock(poll_);
      // A bad name or type is reported as Describe; any other error as Register.
      const bool bad_input = err == AVAHI_ERR_INVALID_SERVICE_NAME || err == AVAHI_ERR_INVALID_SERVICE_TYPE;
      return fail(DnsSdFailure{bad_input ? DnsSdFailure::Kind::Describe : DnsSdFailure::Kind::Register,
                               avahi_code(err)});
    }
    avahi_threaded_poll_unlock(poll_);
    setup.unlock();

    bool settled;
    bool established;
    int status;
    {
      std::unique_lock<std::mutex> hold(state->mu);
      settled = state->cv.wait_for(hold, wait, [&] { return state->settled; });
      established = state->established;
      status = state->error;
    }
    // The state moves into the registration, keeping the callback's userdata alive as long as the
    // group.
    if (settled && established) {
      return std::unique_ptr<DnsSdRegistration>(
          new AvahiRegistration(shared_from_this(), group, std::move(state), epoch));
    }
    // The group is freed before the state goes out of scope at return.
    free_group(group, epoch);
    if (!settled) return fail(DnsSdFailure{DnsSdFailure::Kind::Timeout, 0});
    return fail(DnsSdFailure{DnsSdFailure::Kind::Status, avahi_code(status)});
  }

  void free_group(AvahiEntryGroup* group, std::uint64_t epoch) {
    std::lock_guard<std::mutex> setup(setup_mu_);
    // A client that failed took its groups with it; the daemon dropped their records already.
    if (epoch != epoch_) return;
    avahi_threaded_poll_lock(poll_);
    avahi_entry_group_free(group);  // withdraws the records
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  // 0 when a connected client exists; otherwise the Avahi error.
  int ensure_client() {
    // A failed start leaves poll_ null, so the next registration tries again.
    if (poll_ == nullptr) {
      poll_ = avahi_threaded_poll_new();
      if (poll_ == nullptr) return AVAHI_ERR_NO_MEMORY;
      if (avahi_threaded_poll_start(poll_) < 0) {
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        return AVAHI_ERR_FAILURE;
      }
    }
    avahi_threaded_poll_lock(poll_);
    if (client_ != nullptr && avahi_client_get_state(client_) == AVAHI_CLIENT_FAILURE) {
      avahi_client_free(client_);  // the daemon went away; a new client reaches its successor
      client_ = nullptr;
      // Bumping the epoch marks every group of the freed client, so free_group skips them.
      ++epoch_;
    }
    int err = 0;
    if (client_ == nullptr) {
      client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client_state, nullptr, &err);
      // Ensures a nonzero error whenever no client was made.
      if (client_ == nullptr && err == 0) err = AVAHI_ERR_FAILURE;
    }
    avahi_threaded_poll_unlock(poll_);
    return client_ != nullptr ? 0 : err;
  }

  std::mutex setup_mu_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::uint64_t epoch_ = 0;
};

AvahiRegistration::~AvahiRegistration() { owner_->free_group(group_, epoch_); }

}  // namespace

std::shared_ptr<DnsSdPublisher> make_avahi_publisher() { return std::make_shared<AvahiPublisher>(); }

}  // namespace varnock::platform::linux_impl
