// save_csv of a 32 MiB text (the largest accepted) against a plain write of the same bytes: the
// ratio shows what the replacing write (temporary file, flush, rename) and the job thread cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/fake/fake_app.h"
#include "platform/fake/fake_save_dialog.h"
#include "services/csv_save.h"

namespace {

namespace fs = std::filesystem;

const std::string& csv_text() {
  static const std::string text = [] {
    std::string t;
    t.reserve(varnock::services::kMaxCsvBytes);
    const std::string row = "12,M\u00fcller Anna,Club Nord,+42.5,-3,1,2025-10-04\r\n";
    while (t.size() + row.size() <= varnock::services::kMaxCsvBytes) t += row;
    t.resize(varnock::services::kMaxCsvBytes, 'x');
    return t;
  }();
  return text;
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("varnock-bench-csv-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The same bytes with one open, write loop, fsync and close: the least a durable save can do.
void plain_write(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

// Times save_csv; the plain write of the same bytes runs in the paused part of each iteration and
// the counter "ratio" is save_csv's time over the plain write's.
void BM_SaveCsvVsPlainWrite(benchmark::State& state) {
  fs::create_directories(bench_dir());
  auto dialog = std::make_shared<varnock::platform::fake::FakeSaveDialog>();
  dialog->answer(bench_dir() / "saved.csv");
  varnock::platform::set_save_dialog(dialog);
  auto app = std::make_shared<varnock::platform::fake::FakeApp>();
  using Clock = std::chrono::steady_clock;
  Clock::duration saving{}, plain{};
  for (auto _ : state) {
    state.PauseTiming();
    // Both sides write from a text made just before, as a command's text is: writing 32 MiB from
    // freshly filled memory costs several times what writing from a long-lived buffer does here,
    // so the plain write taking the long-lived one would time a different thing, not the saving.
    {
      const std::string plain_text = csv_text();
      const auto p0 = Clock::now();
      plain_write(bench_dir() / "plain.csv", plain_text);
      plain += Clock::now() - p0;
    }
    std::string text = csv_text();  // the command owns its text; the copy is not the command's cost
    state.ResumeTiming();
    const auto s0 = Clock::now();
    auto saved = varnock::services::save_csv(app, "standings", std::move(text));
    saving += Clock::now() - s0;
    if (!saved.ok() || !*saved) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv_text().size()));
  if (plain.count() > 0) {
    state.counters["ratio"] = std::chrono::duration<double>(saving).count() /
                              std::chrono::duration<double>(plain).count();
  }
  varnock::platform::set_save_dialog(nullptr);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
}

BENCHMARK(BM_SaveCsvVsPlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
