// Requests through the local service router against only parsing the same body: the ratio is what
// routing, the handler's own read, the reply and the answer add to the parse a request needs anyway.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "app/local_scheme.h"
#include "platform/fake/fake_app.h"

namespace {

using namespace varnock;

// The default handlers with diagnostics dropped, so the timed route writes nothing out.
app::LocalHandlers quiet_handlers() {
  app::LocalHandlers h = app::default_local_handlers();
  h.diagnostic = [](const std::string&) {};
  return h;
}

std::string judges_body() {
  // A 30-byte prefix and a 2-byte suffix around 1,048,512 bytes of padding give a body of
  // 1,048,544 bytes, just under 1 MiB.
  std::string pad(1048576 - 64, 'x');
  return R"({"type":"judges.inbox","pad":")" + pad + R"("})";
}

void route(benchmark::State& state, const platform::AppHandle& app, const std::string& path,
           const std::string& body) {
  // Built once, outside the timed loop.
  const app::LocalHandlers handlers = quiet_handlers();
  for (auto _ : state) {
    int status = 0;
    // Each request is a POST to the path on the local scheme from the "main" window and its page;
    // the reply comes through the callback, which keeps only the status.
    app::handle_local_request(
        app::LocalRequestJob{app, "main",
                             platform::SchemeRequest{"POST", "ravaradidira://localhost" + path, {}, body,
                                                     "main", "varnock-app://localhost/index.html"},
                             [&](platform::SchemeResponse r) { status = r.status; }},
        handlers);
    // A status other than 200 marks the run as failed, so a refused request is never timed as a
    // quick one.
    if (status != 200) state.SkipWithError("route refused the request");
    benchmark::DoNotOptimize(status);
  }
  // Throughput counts only the body bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void parse_only(benchmark::State& state, const std::string& body) {
  // The same body, parsed strictly with no routing; DoNotOptimize keeps the result from being
  // discarded.
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_strict(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// No app handle: the judges route is run with nullptr.
void BM_JudgesRoute1MiB(benchmark::State& state) { route(state, nullptr, "/judges", judges_body()); }
void BM_JudgesParseOnly1MiB(benchmark::State& state) { parse_only(state, judges_body()); }

void BM_WindowRouteSmall(benchmark::State& state) {
  // A fake app with a window labelled "main", the label every request names, so the window route
  // has a window to answer about.
  auto app = std::make_shared<platform::fake::FakeApp>();
  (void)app->create_window(platform::WindowSpec{.label = "main"});
  route(state, app, "/window", R"({"command":"state"})");
}
void BM_WindowParseOnlySmall(benchmark::State& state) { parse_only(state, R"({"command":"state"})"); }

BENCHMARK(BM_JudgesRoute1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JudgesParseOnly1MiB)->Unit(benchmark::kMillisecond);
// Left in the default unit, unlike the 1 MiB pair.
BENCHMARK(BM_WindowRouteSmall);
BENCHMARK(BM_WindowParseOnlySmall);

// Prints each route/parse pair as a ratio after the usual console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_JudgesRoute1MiB", "BM_JudgesParseOnly1MiB");
    ratio("BM_WindowRouteSmall", "BM_WindowParseOnlySmall");
  }

 private:
  void ratio(const std::string& route, const std::string& parse) {
    auto a = times_.find(route), b = times_.find(parse);
    // Prints nothing unless both ran and the divisor is positive.
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    // Both in the same unit: the reporter's adjusted times follow each benchmark's own unit.
    std::printf("ratio %s / %s = %.2f\n", route.c_str(), parse.c_str(), a->second / b->second);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
