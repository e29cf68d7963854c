// The start and stop requests of the "wifi" and judges routes. Each takes effect on the registry as
// it arrives, whether the event's advertisement is running or still starting: a start that has to
// wait for its listener and registration leaves a pending start in the table at once, which later
// requests join, switch off or cancel just as they would a running advertisement. A thread of its
// own opens the listener and waits for DNS-SD, so every request waiting on it answers as soon as its
// own outcome is known.
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/thread.h"
#include "judge_listener/judge_registry.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"

namespace varnock::local_network {
namespace {

using Side = StartTicket::Side;
using State = StartTicket::State;

void arrived(WifiRegistry& registry) {
  ++registry.arrivals;
  registry.changed.notify_all();
}

// Settles the waiting tickets of one side (or of both, without a side).
void settle(WifiRegistry& registry, PendingStart& start, std::optional<Side> side, State state) {
  for (auto& ticket : start.tickets) {
    if (ticket->state == State::Waiting && (!side || ticket->side == *side)) ticket->state = state;
  }
  registry.changed.notify_all();
}

bool is_current(const WifiRegistry& registry, const std::shared_ptr<PendingStart>& start) {
  auto it = registry.starting.find(start->event_id);
  return it != registry.starting.end() && it->second == start;
}

// The pending start leaves the table; what it opened is told to stop.
void cancel(WifiRegistry& registry, const std::shared_ptr<PendingStart>& start) {
  registry.starting.erase(start->event_id);
  start->listener.request_stop();
  settle(registry, *start, std::nullopt, State::Overtaken);
}

// The start fails for the request that made it; the requests that joined it start anew.
void fail_start(WifiRegistry& registry, const std::shared_ptr<PendingStart>& start, StartFailure failure) {
  registry.starting.erase(start->event_id);
  start->listener.request_stop();
  start->failure = std::move(failure);
  for (auto& ticket : start->tickets) {
    if (ticket->state == State::Waiting) ticket->state = ticket->creator ? State::Failed : State::Retry;
  }
  registry.changed.notify_all();
}

std::shared_ptr<StartTicket> add_ticket(PendingStart& start, Side side, bool creator) {
  auto ticket = std::make_shared<StartTicket>(StartTicket{side, creator});
  start.tickets.push_back(ticket);
  return ticket;
}

std::shared_ptr<PendingStart> new_start(WifiRegistry& registry, const std::string& event_id, std::string name,
                                        AdvertisedSettings::Values values) {
  auto start = std::make_shared<PendingStart>();
  start->event_id = event_id;
  start->settings = std::make_shared<AdvertisedSettings>(std::move(values));
  start->judges = judge_listener::new_judge_listener(event_id, name);
  start->name = std::move(name);
  start->deadline = std::chrono::steady_clock::now() + kStartAnswerLimit;
  registry.starting[event_id] = start;
  return start;
}

// The body of a start's thread: listener, registration, then the insertion, unless the start was
// cancelled or timed out meanwhile.
void run_start(const std::shared_ptr<PendingStart>& start) {
  WifiRegistry& registry = wifi_registry();
  struct Ended {
    WifiRegistry& registry;
    ~Ended() {
      std::lock_guard<std::mutex> hold(registry.lock);
      --registry.start_threads;
      registry.changed.notify_all();
    }
  } ended{registry};

  auto listener = start_wifi_listener(start->settings, start->judges);
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    const bool current = is_current(registry, start);
    if (!listener) {
      if (current) fail_start(registry, start, StartFailure{true, listener.error()});
      return;
    }
    if (!current) {
      listener->request_stop();
      return;
    }
    start->listener = *listener;
  }

  auto registration = advertise_lan_service(start->name, kServiceType, listener->port, kRegisterWait);
  std::unique_ptr<DnsSdRegistration> abandoned;  // withdrawn after the lock is released
  std::lock_guard<std::mutex> hold(registry.lock);
  if (!is_current(registry, start)) {
    listener->request_stop();
    if (registration) abandoned = std::move(*registration);
    return;
  }
  if (!registration) {
    fail_start(registry, start, StartFailure{false, registration.error()});
    return;
  }
  Advertisement made;
  made.registration = std::move(*registration);
  made.listener = start->listener;
  made.settings = start->settings;
  made.judges = start->judges;
  made.wifi_requested = start->wifi_requested;
  made.judges_requested = start->judges_requested;
  registry.starting.erase(start->event_id);
  registry.advertisements.emplace(start->event_id, std::move(made));
  settle(registry, *start, std::nullopt, State::Up);
}

void launch(const std::shared_ptr<PendingStart>& start) {
  WifiRegistry& registry = wifi_registry();
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    ++registry.start_threads;
  }
  if (spawn_detached("varnock-wifi-start", [start] { run_start(start); })) return;
  std::lock_guard<std::mutex> hold(registry.lock);
  --registry.start_threads;
  if (is_current(registry, start)) fail_start(registry, start, StartFailure{true, std::strerror(EAGAIN)});
}

// Waits until the ticket is settled; a start past its limit fails as DNS-SD not answering in time.
State await(const std::shared_ptr<PendingStart>& start, const std::shared_ptr<StartTicket>& ticket,
            std::unique_lock<std::mutex>& hold) {
  WifiRegistry& registry = wifi_registry();
  while (ticket->state == State::Waiting) {
    if (registry.changed.wait_until(hold, start->deadline) == std::cv_status::timeout &&
        ticket->state == State::Waiting && is_current(registry, start)) {
      fail_start(registry, start, StartFailure{false, std::string(kTextNoAnswer)});
    }
  }
  return ticket->state;
}

}  // namespace

void remove_advertisement(WifiRegistryHold& hold, const std::string& event_id) {
  WifiRegistry& registry = hold.registry;
  advance_wifi_generation(registry, event_id);
  if (auto it = registry.advertisements.find(event_id); it != registry.advertisements.end()) {
    it->second.listener.request_stop();
    hold.dropped.push_back(std::move(it->second));
    registry.advertisements.erase(it);
  } else if (auto p = registry.starting.find(event_id); p != registry.starting.end()) {
    cancel(registry, std::shared_ptr<PendingStart>(p->second));
  }
}

Result<bool, StartFailure> start_players_wifi(const std::string& event_id,
                                              const AdvertisedSettings::Values& values) {
  WifiRegistry& registry = wifi_registry();
  for (;;) {
    std::shared_ptr<PendingStart> start;
    std::shared_ptr<StartTicket> ticket;
    std::uint64_t generation = 0;
    {
      WifiRegistryHold hold(registry);
      arrived(registry);
      auto running = registry.advertisements.find(event_id);
      if (running != registry.advertisements.end() && running->second.judges_requested) {
        // The judges' listener, its connections and its registration stay; only the settings change.
        running->second.settings->replace(values);
        running->second.wifi_requested = true;
        advance_wifi_generation(registry, event_id);
        return true;
      }
      auto pending = registry.starting.find(event_id);
      if (pending != registry.starting.end() && pending->second->judges_requested) {
        start = pending->second;
        start->settings->replace(values);
        start->wifi_requested = true;
        settle(registry, *start, Side::Players, State::Overtaken);  // an earlier players' start gives way
        advance_wifi_generation(registry, event_id);
        ticket = add_ticket(*start, Side::Players, false);
      } else {
        remove_advertisement(hold, event_id);
        start = new_start(registry, event_id, values.event_name, values);
        start->wifi_requested = true;
        ticket = add_ticket(*start, Side::Players, true);
      }
      generation = wifi_generation(registry, event_id);
    }  // a restarted advertisement is withdrawn here, so the new registration can take its name
    if (ticket->creator) launch(start);

    std::unique_lock<std::mutex> hold(registry.lock);
    switch (await(start, ticket, hold)) {
      case State::Up:
        // Still the players' as it answers: nothing on this event moved the generation since.
        return wifi_generation(registry, event_id) == generation;
      case State::Failed:
        return fail(start->failure);
      case State::Retry:
        continue;
      case State::Overtaken:
      case State::Waiting:
        return false;
    }
  }
}

void stop_players_wifi(const std::string& event_id) {
  WifiRegistry& registry = wifi_registry();
  WifiRegistryHold hold(registry);
  arrived(registry);
  auto running = registry.advertisements.find(event_id);
  if (running != registry.advertisements.end() && running->second.judges_requested) {
    running->second.wifi_requested = false;
    advance_wifi_generation(registry, event_id);
    return;
  }
  auto pending = registry.starting.find(event_id);
  if (pending != registry.starting.end() && pending->second->judges_requested) {
    pending->second->wifi_requested = false;
    settle(registry, *pending->second, Side::Players, State::Overtaken);
    advance_wifi_generation(registry, event_id);
    return;
  }
  remove_advertisement(hold, event_id);
}

Result<void, StartFailure> start_judges_wifi(const std::string& event_id, const std::string& event_name) {
  WifiRegistry& registry = wifi_registry();
  for (;;) {
    std::shared_ptr<PendingStart> start;
    std::shared_ptr<StartTicket> ticket;
    {
      WifiRegistryHold hold(registry);
      arrived(registry);
      auto running = registry.advertisements.find(event_id);
      if (running != registry.advertisements.end()) {
        running->second.judges_requested = true;
        if (running->second.judges) judge_listener::set_accepting_judges(*running->second.judges, true);
        return {};
      }
      auto pending = registry.starting.find(event_id);
      if (pending != registry.starting.end()) {
        start = pending->second;
        ticket = add_ticket(*start, Side::Judges, false);
      } else {
        std::string code;
        if (auto c = registry.session_codes.find(event_id); c != registry.session_codes.end()) code = c->second;
        start = new_start(registry, event_id, event_name, AdvertisedSettings::Values{event_name, code, true});
        ticket = add_ticket(*start, Side::Judges, true);
      }
      start->judges_requested = true;
      judge_listener::set_accepting_judges(*start->judges, true);
    }
    if (ticket->creator) launch(start);

    std::unique_lock<std::mutex> hold(registry.lock);
    switch (await(start, ticket, hold)) {
      case State::Failed:
        return fail(start->failure);
      case State::Retry:
        continue;
      case State::Up:
      case State::Overtaken:
      case State::Waiting:
        return {};
    }
  }
}

void stop_event_wifi(const std::string& event_id) {
  WifiRegistry& registry = wifi_registry();
  WifiRegistryHold hold(registry);
  arrived(registry);
  if (auto running = registry.advertisements.find(event_id); running != registry.advertisements.end()) {
    running->second.judges_requested = false;
    if (running->second.judges) judge_listener::set_accepting_judges(*running->second.judges, false);
    if (!running->second.wifi_requested) remove_advertisement(hold, event_id);
  } else if (auto pending = registry.starting.find(event_id); pending != registry.starting.end()) {
    std::shared_ptr<PendingStart> start = pending->second;
    start->judges_requested = false;
    judge_listener::set_accepting_judges(*start->judges, false);
    settle(registry, *start, Side::Judges, State::Overtaken);
    if (!start->wifi_requested) remove_advertisement(hold, event_id);
  }
}

void stop_all_wifi() {
  WifiRegistry& registry = wifi_registry();
  WifiRegistryHold hold(registry);
  arrived(registry);
  std::vector<std::string> ids;
  for (const auto& [id, ad] : registry.advertisements) ids.push_back(id);
  for (const auto& [id, start] : registry.starting) ids.push_back(id);
  for (const auto& [id, gen] : registry.generations) {
    if (!registry.advertisements.count(id) && !registry.starting.count(id)) ids.push_back(id);
  }
  for (const auto& id : ids) remove_advertisement(hold, id);
}

}  // namespace varnock::local_network
