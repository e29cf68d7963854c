// The start's check of the website-data folder on the largest profile a season of heavy use makes,
// against the raw walk of the same stores (readdir and one fstatat per entry, nothing judged).
// Each benchmark reports `ratio` = check time / raw time, warm.
//
// The cold figure (the first start after a reboot) needs the page cache dropped, which only root
// may do, and the check run as the user: with VARNOCK_DATA_FOLDER set to a profile's data folder the
// program also times one check of that folder and prints it (see docs/decisions).
//   echo 3 > /proc/sys/vm/drop_caches
//   setpriv --reuid USER --regid GROUP --clear-groups env VARNOCK_DATA_FOLDER=... bench_data_folder_check
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/linux/website_data_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The webview's layout (WebKitGTK 2.50) after a season: three indexed databases of 5,000 records,
// each with a blob (one file each), the local storage database, the salts and an origin's folder.
struct Profile {
  fs::path root;
  fs::path data;
  explicit Profile(int blobs_per_database = 5000) {
    std::string pattern = "/tmp/varnock-bench-data-XXXXXX";
    root = ::mkdtemp(pattern.data());
    data = root / "app.zabrio.varnock.engine";
    const fs::path origin = data / "databases/indexeddb/v1/varnock-app_localhost_0";
    for (int db = 0; db < 3; ++db) {
      const fs::path folder = origin / (std::string(64, 'A' + char(db)));
      fs::create_directories(folder);
      for (const char* f : {"IndexedDB.sqlite3", "IndexedDB.sqlite3-wal", "IndexedDB.sqlite3-shm"})
        std::ofstream(folder / f) << "x";
      for (int i = 0; i < blobs_per_database; ++i) std::ofstream(folder / (std::to_string(i) + ".blob")) << "blob";
    }
    fs::create_directories(data / "localstorage");
    for (const char* f : {"varnock-app_localhost_0.localstorage", "varnock-app_localhost_0.localstorage-wal",
                          "varnock-app_localhost_0.localstorage-shm"})
      std::ofstream(data / "localstorage" / f) << "x";
    const std::string salted(43, 'e');
    fs::create_directories(data / "storage" / salted / salted);
    std::ofstream(data / "storage/salt") << "salt";
    std::ofstream(data / "storage" / salted / salted / "origin") << "origin";
    fs::create_directories(data / "mediakeys/v1");
    std::ofstream(data / "mediakeys/v1/salt") << "salt";
    ::chmod(data.c_str(), 0700);
  }
  ~Profile() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

// About 20,000 entries below the stores: a season and a third.
Profile& larger_profile() {
  static Profile p(6640);
  return p;
}

// Every entry below the stores, one look at each: what any check of them must at least do.
std::size_t raw_walk(const fs::path& data) {
  std::size_t seen = 0;
  std::deque<std::string> folders;
  for (const char* name : {"localstorage", "databases", "storage", "mediakeys"}) folders.push_back(data / name);
  while (!folders.empty()) {
    const std::string folder = folders.front();
    folders.pop_front();
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      ++seen;
      if (S_ISDIR(st.st_mode)) folders.push_back(folder + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return seen;
}

double seconds_of(const auto& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DataFolderCheck(benchmark::State& state) {
  const fs::path data = profile().data;
  double raw = 0;
  for (int i = 0; i < 5; ++i) raw += seconds_of([&] { benchmark::DoNotOptimize(raw_walk(data)); });
  raw /= 5;
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    total += seconds_of([&] {
      auto check = varnock::platform::linux_impl::check_data_folder(data.string());
      benchmark::DoNotOptimize(check);
      if (check.refusal || !check.complete) state.SkipWithError("the check did not pass the whole profile");
    });
    ++runs;
  }
  state.counters["entries"] = double(raw_walk(data));
  state.counters["ratio"] = runs ? total / double(runs) / raw : 0;
}
BENCHMARK(BM_DataFolderCheck)->Unit(benchmark::kMillisecond);

// What a start does with the data folder before the webview runs, all of it: made (there already),
// the file system's modes tried, closed (nothing to close), judged, the stores made.
void BM_StartCheck(benchmark::State& state) {
  const Profile& p = larger_profile();
  ::setenv("XDG_DATA_HOME", p.root.c_str(), 1);
  for (auto _ : state) {
    auto made = varnock::platform::linux_impl::make_website_data_folder("app.zabrio.varnock.engine");
    if (!made) state.SkipWithError(made.error().c_str());
    benchmark::DoNotOptimize(made);
  }
  state.counters["entries"] = double(raw_walk(p.data));
}
BENCHMARK(BM_StartCheck)->Unit(benchmark::kMillisecond);

// One check of a given profile, timed once: the cold figure when the caches were dropped before.
struct GivenFolder {
  GivenFolder() {
    const char* folder = std::getenv("VARNOCK_DATA_FOLDER");
    if (!folder) return;
    varnock::platform::linux_impl::DataFolderCheck check;
    const double s = seconds_of([&] { check = varnock::platform::linux_impl::check_data_folder(folder); });
    std::printf("check of %s: %.1f ms, %s%s\n", folder, s * 1000, check.complete ? "complete" : "not complete",
                check.refusal ? (", refused: " + *check.refusal).c_str() : "");
    std::fflush(stdout);
  }
} given_folder;

}  // namespace
