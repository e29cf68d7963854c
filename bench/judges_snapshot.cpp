// A "judges.snapshot" of about 1 MiB through the judges route to 50 approved judges, each limited
// to one table, with every queued "judgeState" written and sealed as its connection would; against
// writing and sealing the same 50 messages alone. The ratio is what the route's parsing, storing,
// cutting per judge and queueing add.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "judge_listener/judge_commands.h"
#include "judge_listener/judge_messages.h"
#include "judge_listener/judge_registry.h"
#include "local_network/secure_channel.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"

namespace {

using namespace varnock;
using judge_listener::JudgeListener;

// kJudges sets both the number of tables in the snapshot and the number of connected judges, with
// judge i assigned table i + 1, so both benchmarks produce one message per table.
constexpr int kJudges = 50;
constexpr int kPlayersPerTable = 4;
const std::string kEvent = "bench-event";

// Builds 50 tables of 4 seats: the 200 players carry 2400 bytes of notes each (480,000 bytes) and
// the 50 tables 9600 bytes of hands each (another 480,000), which with keys and punctuation comes
// to about 1 MiB as text.
Json make_snapshot() {
  Json players = Json::array(), tables = Json::array(), numbers = Json::array();
  const std::string filler(2400, 'h');  // hand records: brings the whole to about 1 MiB
  for (int t = 1; t <= kJudges; ++t) {
    Json seats = Json::array();
    for (int s = 0; s < kPlayersPerTable; ++s) {
      const std::string id = "player-" + std::to_string(t) + "-" + std::to_string(s);
      players.push_back(Json{{"playerID", id}, {"name", "Player " + id}, {"notes", filler}});
      seats.push_back(Json{{"playerID", id}, {"score", 25000 + s}});
    }
    tables.push_back(Json{{"tableNumber", t}, {"sessionKey", "S1"}, {"players", seats},
                          {"hands", std::string(filler.size() * 4, 'r')}});
    numbers.push_back(t);
  }
  // "tables" lists only the numbers 1 to 50, while "scoreTables" holds each table's seats and
  // hands.
  return Json{{"tournamentName", "Bench Open"}, {"activeSessionKey", "S1"}, {"tables", numbers},
              {"players", players}, {"scoreTables", tables}, {"competitionPhase", "main"}};
}

// One judge connection: the queue the listener writes to, and a session used only to seal what is
// taken from that queue.
struct Judge {
  std::string id;
  std::shared_ptr<local_network::OutgoingQueue> queue;
  local_network::SecureSession session;
};

// The constructor connects, joins, approves and assigns every judge before any run, and serializes
// once the body the route benchmark sends unchanged in every iteration.
struct Setup {
  std::shared_ptr<JudgeListener> listener;
  std::vector<Judge> judges;
  std::string body;
  std::size_t body_bytes = 0;
  bool ready = true;  // every judge approved and assigned

  Setup() {
    listener = judge_listener::new_judge_listener(kEvent, "Bench Open");
    judge_listener::set_accepting_judges(*listener, true);
    {
      // Puts the listener into the shared registry under kEvent, the eventId the body names,
      // holding the registry's lock while the map changes.
      auto& registry = local_network::wifi_registry();
      std::lock_guard lock(registry.lock);
      local_network::Advertisement ad;
      ad.settings = std::make_shared<local_network::AdvertisedSettings>(
          local_network::AdvertisedSettings::Values{"Bench Open", "", true});
      ad.judges = listener;
      ad.judges_requested = true;
      registry.advertisements[kEvent] = std::move(ad);
    }
    for (int i = 0; i < kJudges; ++i) {
      Judge j;
      j.id = "connection-" + std::to_string(i);
      j.queue = std::make_shared<local_network::OutgoingQueue>();
      // Only the send key is set, 32 bytes, since these sessions only seal.
      j.session.send_key = crypto::SecretBytes(32);
      listener->on_judge_connected(j.id, j.queue);
      listener->on_judge_message(j.id,
                                 Json{{"protocolVersion", 9}, {"type", "joinAsJudge"},
                                      {"judgeName", "Judge " + std::to_string(i)},
                                      {"deviceID", "device-" + std::to_string(i)}},
                                 "key-" + std::to_string(i));
      // The && short-circuits: once one approve or assign fails, later judges get no commands at
      // all, and both benchmarks skip.
      ready = ready && judge_listener::run_judge_command(*listener, "approve", j.id, {}).ok() &&
              judge_listener::run_judge_command(*listener, "assign", j.id, {i + 1}).ok();
      // Empties what connecting, joining and the two commands queued, so the timed loop seals only
      // what the route queues.
      while (j.queue->try_take()) {
      }
      judges.push_back(std::move(j));
    }
    body = to_json_text(Json{{"type", "judges.snapshot"}, {"eventId", kEvent}, {"snapshot", make_snapshot()}});
    body_bytes = body.size();
  }
};

// One Setup shared by both benchmarks, built on the first call and never deleted.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_RouteSnapshotToJudges(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) {
    state.SkipWithError("the judges could not be approved and assigned");
    return;
  }
  // sealed_bytes sums over all iterations; line is one buffer reused by every seal.
  std::size_t sealed_bytes = 0;
  std::string line;
  for (auto _ : state) {
    // Times the whole route: the request is handled, then every judge's queue is drained and each
    // message sealed into the same line.
    LocalReply reply = local_network::handle_judges_request(s.body);
    benchmark::DoNotOptimize(reply);
    for (Judge& j : s.judges) {
      while (auto item = j.queue->try_take()) {
        // As the connection does: every queued message is compact text, sealed as it is.
        if (!local_network::seal_message_into(j.session, item->text, line)) state.SkipWithError("a message could not be sealed");
        sealed_bytes += line.size();
      }
    }
  }
  state.counters["body_bytes"] = static_cast<double>(s.body_bytes);
  // Average sealed output per iteration; the check avoids dividing by zero when no iteration ran.
  state.counters["sealed_bytes_per_run"] =
      state.iterations() ? static_cast<double>(sealed_bytes) / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_RouteSnapshotToJudges)->Unit(benchmark::kMillisecond);

void BM_SerializeAndSealAlone(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) {
    state.SkipWithError("the judges could not be approved and assigned");
    return;
  }
  // The very messages the route builds, made once beforehand.
  judge_listener::store_judge_snapshot(kEvent, make_snapshot());
  // Built outside the timed loop, for tables 1 to 50 in judge order, while holding the listener's
  // mutex.
  std::vector<Json> messages;
  {
    std::lock_guard lock(s.listener->mutex);
    for (int i = 0; i < kJudges; ++i) {
      messages.push_back(judge_listener::judge_state_message(*s.listener, std::nullopt, {i + 1},
                                                             "Varnock updated the tournament."));
    }
  }
  std::string line;
  for (auto _ : state) {
    for (int i = 0; i < kJudges; ++i) {
      // Each iteration writes and seals all 50 messages, so the two times differ only by the
      // route's parsing, storing, cutting and queueing.
      benchmark::DoNotOptimize(local_network::seal_message_into(s.judges[i].session, to_json_text(messages[i]), line));
      benchmark::DoNotOptimize(line.data());
    }
  }
}
BENCHMARK(BM_SerializeAndSealAlone)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Keeps the adjusted real time per benchmark name; runs with no iterations, such as skipped
      // ones, are left out.
      if (r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto a = times_.find("BM_RouteSnapshotToJudges"), b = times_.find("BM_SerializeAndSealAlone");
    // Prints nothing unless both ran and the divisor is positive; both are registered in
    // milliseconds, so the times compare directly.
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio BM_RouteSnapshotToJudges / BM_SerializeAndSealAlone = %.2f\n", a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; anything left over makes the program exit with 1 before
  // any run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
