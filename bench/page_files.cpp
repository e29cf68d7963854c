// Serving the largest embedded page file through get_page_file, against a bare one-shot
// BrotliDecoderDecompress of the same stream into a buffer already sized for the result.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <chrono>
#include <string>

#include "config/configuration.h"

namespace {

using varnock::config::PageFile;

// Picks the file with the longest stored (compressed) data, keeping the first on ties; front()
// needs at least one embedded file.
const PageFile& largest_file() {
  const auto& files = varnock::config::embedded_page_source().files;
  const PageFile* best = &files.front();
  for (const auto& f : files) {
    if (f.data.size() > best->data.size()) best = &f;
  }
  return *best;
}

void BM_GetPageFile(benchmark::State& state) {
  // Built once, outside the timed loop, so each iteration times only get_page_file.
  const auto config = varnock::config::build_configuration(varnock::config::embedded_page_source());
  const PageFile& file = largest_file();
  const std::string path(file.key);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = varnock::config::get_page_file(config, path);
    // Keeps the served size so throughput counts the bytes each call serves.
    bytes = served->bytes.size();
    benchmark::DoNotOptimize(served);
  }
  state.SetLabel(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GetPageFile);

void BM_RawBrotliDecompress(benchmark::State& state) {
  const PageFile& file = largest_file();
  // The size find_page_file reports for the key sizes the output buffer ahead of time.
  const std::size_t size = varnock::config::find_page_file(varnock::config::embedded_page_source(), file.key)->size();
  std::string out(size, '\0');
  for (auto _ : state) {
    // Reset every time: BrotliDecoderDecompress takes it as the room available and overwrites it
    // with the bytes written.
    std::size_t out_size = out.size();
    auto r = BrotliDecoderDecompress(file.data.size(), reinterpret_cast<const uint8_t*>(file.data.data()), &out_size,
                                     reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(file.key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RawBrotliDecompress);

// Both paths timed in the same iterations, so the ratio (served time / raw time) is not skewed by
// load that changes between two separate runs.
void BM_ServeToRawRatio(benchmark::State& state) {
  const auto config = varnock::config::build_configuration(varnock::config::embedded_page_source());
  const PageFile& file = largest_file();
  const std::string path(file.key);
  // The same buffer setup as the raw benchmark, sized from config.page_files.
  std::string out(varnock::config::find_page_file(config.page_files, file.key)->size(), '\0');
  double served_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto served = varnock::config::get_page_file(config, path);
    benchmark::DoNotOptimize(served);
    auto t1 = std::chrono::steady_clock::now();
    std::size_t out_size = out.size();
    auto r = BrotliDecoderDecompress(file.data.size(), reinterpret_cast<const uint8_t*>(file.data.data()), &out_size,
                                     reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(r);
    auto t2 = std::chrono::steady_clock::now();
    served_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    raw_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  // The counter is served time over raw time, summed in nanoseconds; it is 0 if no raw time was
  // measured.
  state.counters["served_over_raw"] = raw_ns > 0 ? served_ns / raw_ns : 0;
  state.SetLabel(path);
}
BENCHMARK(BM_ServeToRawRatio);

}  // namespace
