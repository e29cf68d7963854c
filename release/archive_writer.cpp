#include "release/archive_writer.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include <zip.h>

namespace varnock::release {

namespace {

constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint16_t kDosMidnight = 0;

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::string write_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> target(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!target) throw std::runtime_error(std::string("zip: ") + error_text(&error));
  zip_source_keep(target.get());  // the archive frees it once; the bytes are read after closing
  zip_t* za = zip_open_from_source(target.get(), ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    zip_source_free(target.get());
    throw std::runtime_error(std::string("zip: ") + error_text(&error));
  }
  auto refuse = [&](const std::string& what) {
    const std::string text = what + std::string(": ") + zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(std::string("zip: ") + text);
  };
  for (const ZipEntry& e : entries) {
    const bool folder = !e.name.empty() && e.name.back() == '/';
    zip_int64_t index;
    if (folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      if (src == nullptr) refuse(std::string("cannot add ") + e.name);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) refuse(std::string("cannot add ") + e.name);
    const auto i = static_cast<zip_uint64_t>(index);
    const int attributes =
        e.unix_mode ? zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16)
                    : zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0);
    if (attributes != 0 || zip_file_set_dostime(za, i, kDosMidnight, kDosDate1980, 0) != 0) refuse(e.name);
    if (e.store && zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0) refuse(e.name);
  }
  if (zip_close(za) != 0) refuse("cannot write the archive");

  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(target.get(), &st) != 0 || zip_source_open(target.get()) != 0) {
    throw std::runtime_error("zip: cannot read the archive back");
  }
  bytes.resize(static_cast<std::size_t>(st.size));
  const zip_int64_t n = zip_source_read(target.get(), bytes.data(), bytes.size());
  zip_source_close(target.get());
  if (n < 0 || static_cast<std::uint64_t>(n) != st.size) throw std::runtime_error("zip: cannot read the archive back");
  return bytes;
}

std::vector<ZipEntry> release_zip_entries(const std::string& top, const std::map<std::string, std::string>& files,
                                          const std::vector<std::string>& executables) {
  std::vector<ZipEntry> entries{{.name = top + "/", .unix_mode = 040755u}};
  std::set<std::string> folders;
  for (const auto& [path, content] : files) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash + 1);
      if (folders.insert(folder).second) entries.push_back({.name = top + std::string("/") + folder, .unix_mode = 040755u});
    }
    const bool executable = std::find(executables.begin(), executables.end(), path) != executables.end();
    entries.push_back({.name = top + std::string("/") + path, .data = content, .unix_mode = executable ? 0100755u : 0100644u});
  }
  return entries;
}

}  // namespace varnock::release
