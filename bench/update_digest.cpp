// The updater's heavy file work against the raw tools doing the same:
//  - file_sha256_hex of a 256 MiB file vs the system's `sha256sum` of the same file;
//  - staging a 100 MiB release archive (table-of-contents checks, unpacking, per-file SHA-256,
//    flushing files and folders) vs plain extraction of the same archive with libzip, flushed to
//    the same durability (see extract_with_libzip).
// Each benchmark reports `ratio` = updater time / raw time. Large files live under /tmp and are
// removed when the program ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "platform/linux/minizip_reader.h"
#include "platform/zip_reader.h"
#include "updater/staging.h"

namespace {

namespace fs = std::filesystem;
using namespace varnock;
using Clock = std::chrono::steady_clock;

// Deterministic bytes that neither compress to nothing nor repeat in short periods.
void fill(std::vector<std::uint8_t>& bytes, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
}

struct Workspace {
  fs::path root;
  Workspace() {
    std::string pattern = "/tmp/varnock-bench-update-XXXXXX";
    root = mkdtemp(pattern.data());
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const fs::path& big_file() {
  static const fs::path path = [] {
    fs::path p = workspace().root / "big.bin";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::vector<std::uint8_t> chunk(1 << 20);
    for (int i = 0; i < 256; ++i) {
      fill(chunk, static_cast<std::uint64_t>(i));
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_FileSha256HexVsSha256sum(benchmark::State& state) {
  const fs::path& file = big_file();
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  double ours = 0, raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto digest = file_sha256_hex(file, std::uint64_t{1} << 30);
    const double t = seconds_since(start);
    benchmark::DoNotOptimize(digest);
    ours += t;
    state.SetIterationTime(t);
    start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    raw += seconds_since(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256 << 20));
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}
BENCHMARK(BM_FileSha256HexVsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Release {
  fs::path archive;
  updater::UpdateLane lane;
  updater::Offer offer;
};

// 50 files of 2 MiB below "Varnock/", stored, with their digests in the manifest.
const Release& release() {
  static const Release r = [] {
    Release out;
    out.archive = workspace().root / "release.zip";
    out.lane.app_name = "Varnock";
    out.lane.exe_name = "varnock.exe";
    std::vector<std::vector<std::uint8_t>> contents(50, std::vector<std::uint8_t>(2 << 20));
    int error = 0;
    zip_t* za = zip_open(out.archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_dir_add(za, "Varnock/", 0);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      fill(contents[i], 1000 + i);
      const std::string rel = i == 0 ? "varnock.exe" : "lib/part" + std::to_string(i) + ".dat";
      zip_source_t* src = zip_source_buffer(za, contents[i].data(), contents[i].size(), 0);
      const zip_int64_t index = zip_file_add(za, ("Varnock/" + rel).c_str(), src, 0);
      zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
      out.offer.manifest.payload[rel] = to_hex(sha256(std::span<const std::uint8_t>(contents[i])));
    }
    zip_close(za);
    platform::set_zip_reader(platform::make_minizip_reader());
    return out;
  }();
  return r;
}

// Extracts every file entry below `target` as a plain tool would, with nothing checked, then makes
// the result as durable as staging leaves it, the cheapest way we know: each file's write-back
// started as soon as it is written (sync_file_range), every file's data flushed (fdatasync) in one
// pass after all are written, then every folder made (fsync). The ratio is then what the checks,
// the digests and the staging folder's bookkeeping cost.
void extract_with_libzip(const fs::path& archive, const fs::path& target) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  std::vector<char> buffer(65536);
  std::vector<fs::path> files;
  std::vector<fs::path> folders{target.parent_path()};
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name.ends_with('/')) continue;
    const fs::path out = target / name;
    for (fs::path p = out.parent_path(); !fs::exists(p); p = p.parent_path()) folders.push_back(p);
    fs::create_directories(out.parent_path());
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (zip_int64_t n; (n = zip_fread(f, buffer.data(), buffer.size())) > 0;) {
      if (::write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    zip_fclose(f);
    files.push_back(out);
  }
  zip_discard(za);
  for (const fs::path& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::close(fd);
  }
  for (const fs::path& folder : folders) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::close(fd);
  }
}

void BM_StageArchiveVsLibzipExtraction(benchmark::State& state) {
  const Release& r = release();
  const fs::path staging = workspace().root / "unpack.bench";
  const fs::path plain = workspace().root / "plain";
  double ours = 0, raw = 0;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::remove_all(plain, ignored);
    auto start = Clock::now();
    auto staged = updater::verify_update_archive(r.archive, r.offer, r.lane, staging);
    const double t = seconds_since(start);
    if (!staged.ok()) state.SkipWithError("staging failed");
    ours += t;
    state.SetIterationTime(t);
    start = Clock::now();
    extract_with_libzip(r.archive, plain);
    raw += seconds_since(start);
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  fs::remove_all(plain, ignored);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}
BENCHMARK(BM_StageArchiveVsLibzipExtraction)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
