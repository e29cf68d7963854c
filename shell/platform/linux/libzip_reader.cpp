#include "platform/linux/libzip_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <zip.h>

#include "base/file_read.h"

namespace varnock::platform {

namespace {

class LibzipEntryReader final : public ZipEntryReader {
 public:
  explicit LibzipEntryReader(zip_file_t* file) : file_(file) {}
  ~LibzipEntryReader() override { zip_fclose(file_); }

  std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // libzip checks the CRC-32 when the entry's end is reached and reports a mismatch here.
    zip_int64_t n = zip_fread(file_, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
};

class LibzipArchive final : public ZipArchive {
 public:
  explicit LibzipArchive(zip_t* archive) : archive_(archive) {}
  ~LibzipArchive() override { zip_discard(archive_); }

  std::uint64_t entry_count() const override {
    zip_int64_t n = zip_get_num_entries(archive_, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }

  std::optional<ZipEntryInfo> entry(std::uint64_t index) const override {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0) return std::nullopt;
    if ((st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0 || st.name == nullptr) return std::nullopt;
    ZipEntryInfo info;
    info.name = st.name;
    info.size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) return std::nullopt;
    if (opsys == ZIP_OPSYS_UNIX) info.unix_mode = attributes >> 16;
    return info;
  }

  std::unique_ptr<ZipEntryReader> open_entry(std::uint64_t index) override {
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) return nullptr;
    return std::make_unique<LibzipEntryReader>(file);
  }

 private:
  zip_t* archive_;
};

class LibzipReader final : public ZipReader {
 public:
  Result<std::unique_ptr<ZipArchive>, ZipOpenFailure> open(const std::filesystem::path& path) override {
    // libzip's own open would wait on a FIFO put at the path: it gets a regular file's descriptor.
    auto file = open_regular_file(path);
    if (!file) return fail(ZipOpenFailure::Io);
    int error = 0;
    zip_t* archive = zip_fdopen(file->get(), ZIP_RDONLY, &error);
    if (archive == nullptr) return fail(ZipOpenFailure::NotZip);
    file->release();  // the archive owns it now
    return std::unique_ptr<ZipArchive>(std::make_unique<LibzipArchive>(archive));
  }
};

}  // namespace

std::shared_ptr<ZipReader> make_libzip_reader() { return std::make_shared<LibzipReader>(); }

}  // namespace varnock::platform
