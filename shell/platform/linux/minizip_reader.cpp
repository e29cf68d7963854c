#include "platform/linux/minizip_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace varnock::platform {

namespace {

constexpr unsigned kOsUnix = 3;         // "version made by", high byte
constexpr unsigned kFlagEncrypted = 1;  // general purpose bit 0
constexpr unsigned kMethodStored = 0;
constexpr unsigned kMethodDeflated = 8;

// minizip opens its own stream from what it is given as the file name: here the descriptor the
// archive was opened with (close-on-exec, unlike a stream of fopen's), handed over to the stream.
voidpf ZCALLBACK open_descriptor(voidpf, const void* descriptor, int) {
  const int fd = *static_cast<const int*>(descriptor);
  FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) ::close(fd);
  return stream;
}

class MinizipArchive;

// Reads an entry's stored bytes as they are (minizip's raw mode) and inflates them here: minizip
// itself would stop at the declared size, and the caller is to see every byte the entry holds, to
// refuse an entry longer than it says. The CRC-32 and the size are checked at the end.
class MinizipEntryReader final : public ZipEntryReader {
 public:
  MinizipEntryReader(MinizipArchive& archive, std::uint64_t opened, bool deflated, std::uint64_t size, std::uint32_t crc)
      : archive_(archive), opened_(opened), deflated_(deflated), size_(size), crc_(crc) {}
  ~MinizipEntryReader() override;
  // False when zlib cannot start; the reader then reports damage.
  bool start();
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  std::optional<std::size_t> inflate_into(std::span<std::uint8_t> buffer);
  std::optional<std::size_t> delivered(std::span<const std::uint8_t> bytes);
  std::optional<std::size_t> end();

  MinizipArchive& archive_;
  std::uint64_t opened_;  // which opening of the archive's entries this reader is
  bool deflated_;
  std::uint64_t size_;  // declared uncompressed size
  std::uint32_t crc_;   // declared CRC-32
  std::uint64_t read_ = 0;
  uLong running_crc_ = crc32(0, Z_NULL, 0);
  z_stream stream_{};
  bool stream_open_ = false;
  bool stream_ended_ = false;
  bool input_ended_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> input_;
};

class MinizipArchive final : public ZipArchive {
 public:
  MinizipArchive(unzFile zip, std::uint64_t count) : zip_(zip), count_(count) {}
  ~MinizipArchive() override { unzClose(zip_); }

  std::uint64_t entry_count() const override { return count_; }

  std::optional<ZipEntryInfo> entry(std::uint64_t index) const override {
    if (index < infos_.size()) return infos_[index];
    if (!go_to(index)) return std::nullopt;
    return infos_[index];
  }

  std::unique_ptr<ZipEntryReader> open_entry(std::uint64_t index) override {
    close_open_entry();
    if (!go_to(index) || !infos_[index]) return nullptr;
    unz_file_info64 raw{};
    if (unzGetCurrentFileInfo64(zip_, &raw, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return nullptr;
    // Only what the release writer makes: stored or deflated, never encrypted.
    if ((raw.flag & kFlagEncrypted) != 0) return nullptr;
    if (raw.compression_method != kMethodStored && raw.compression_method != kMethodDeflated) return nullptr;
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(zip_, &method, &level, 1) != UNZ_OK) return nullptr;
    entry_open_ = true;
    auto reader = std::make_unique<MinizipEntryReader>(*this, ++openings_, raw.compression_method == kMethodDeflated,
                                                       raw.uncompressed_size, static_cast<std::uint32_t>(raw.crc));
    if (!reader->start()) return nullptr;
    return reader;
  }

  bool is_current(std::uint64_t opened) const { return entry_open_ && opened == openings_; }
  unzFile zip() const { return zip_; }
  void close_open_entry() const {
    if (!entry_open_) return;
    entry_open_ = false;
    unzCloseCurrentFile(zip_);
  }

 private:
  // Makes entry `index` minizip's current one. Entries are found by walking the central directory
  // in order; each position is kept, so going back is one seek.
  bool go_to(std::uint64_t index) const {
    if (index >= count_) return false;
    close_open_entry();  // moving on would pull minizip's current entry from under its reader
    if (index < positions_.size()) {
      unz64_file_pos pos = positions_[index];
      return unzGoToFilePos64(zip_, &pos) == UNZ_OK;
    }
    if (positions_.empty()) {
      if (unzGoToFirstFile(zip_) != UNZ_OK) return false;
    } else {
      unz64_file_pos pos = positions_.back();
      if (unzGoToFilePos64(zip_, &pos) != UNZ_OK || unzGoToNextFile(zip_) != UNZ_OK) return false;
    }
    while (true) {
      unz64_file_pos pos{};
      if (unzGetFilePos64(zip_, &pos) != UNZ_OK) return false;
      positions_.push_back(pos);
      infos_.push_back(current_info());
      if (positions_.size() > index) return true;
      if (unzGoToNextFile(zip_) != UNZ_OK) return false;
    }
  }

  std::optional<ZipEntryInfo> current_info() const {
    unz_file_info64 raw{};
    if (unzGetCurrentFileInfo64(zip_, &raw, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
    std::string name(raw.size_filename, '\0');  // at most 65,535 bytes, the field's width
    if (!name.empty() && unzGetCurrentFileInfo64(zip_, &raw, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
      return std::nullopt;
    }
    ZipEntryInfo info;
    info.name = std::move(name);
    info.size = raw.uncompressed_size;
    if (((raw.version >> 8) & 0xFF) == kOsUnix) info.unix_mode = static_cast<std::uint32_t>(raw.external_fa >> 16);
    return info;
  }

  unzFile zip_;
  std::uint64_t count_;
  // Filled as the central directory is walked; at most as many as the highest index asked for.
  mutable std::vector<unz64_file_pos> positions_;
  mutable std::vector<std::optional<ZipEntryInfo>> infos_;
  mutable bool entry_open_ = false;
  std::uint64_t openings_ = 0;
};

MinizipEntryReader::~MinizipEntryReader() {
  if (stream_open_) inflateEnd(&stream_);
  if (archive_.is_current(opened_)) archive_.close_open_entry();
}

bool MinizipEntryReader::start() {
  if (!deflated_) return true;
  input_.resize(65536);
  stream_open_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;  // a raw deflate stream, as zip holds it
  return stream_open_;
}

std::optional<std::size_t> MinizipEntryReader::read(std::span<std::uint8_t> buffer) {
  if (ended_) return 0;
  // Another entry opened since: this one's state is gone.
  if (!archive_.is_current(opened_)) return std::nullopt;
  if (buffer.empty()) return 0;
  buffer = buffer.first(std::min<std::size_t>(buffer.size(), INT_MAX));
  if (deflated_) return inflate_into(buffer);
  const int n = unzReadCurrentFile(archive_.zip(), buffer.data(), static_cast<unsigned>(buffer.size()));
  if (n < 0) return std::nullopt;
  if (n == 0) return end();
  return delivered(buffer.first(static_cast<std::size_t>(n)));
}

std::optional<std::size_t> MinizipEntryReader::inflate_into(std::span<std::uint8_t> buffer) {
  while (!stream_ended_) {
    if (stream_.avail_in == 0 && !input_ended_) {
      const int n = unzReadCurrentFile(archive_.zip(), input_.data(), static_cast<unsigned>(input_.size()));
      if (n < 0) return std::nullopt;
      input_ended_ = n == 0;
      stream_.next_in = input_.data();
      stream_.avail_in = static_cast<uInt>(n);
    }
    stream_.next_out = buffer.data();
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), UINT_MAX));
    const uInt before_in = stream_.avail_in;
    const int status = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream_.avail_out;
    if (status == Z_STREAM_END) stream_ended_ = true;
    else if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
    if (produced > 0) return delivered(buffer.first(produced));
    // No output and no input taken: the stored bytes ended before the stream did.
    if (!stream_ended_ && stream_.avail_in == before_in && (input_ended_ || before_in > 0)) return std::nullopt;
  }
  return end();
}

std::optional<std::size_t> MinizipEntryReader::delivered(std::span<const std::uint8_t> bytes) {
  read_ += bytes.size();
  running_crc_ = crc32(running_crc_, bytes.data(), static_cast<uInt>(bytes.size()));
  return bytes.size();
}

std::optional<std::size_t> MinizipEntryReader::end() {
  ended_ = true;
  if (running_crc_ != crc_ || read_ != size_) return std::nullopt;
  return 0;
}

class MinizipReader final : public ZipReader {
 public:
  Result<std::unique_ptr<ZipArchive>, ZipOpenFailure> open(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(ZipOpenFailure::Io);
    zlib_filefunc64_def io{};
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_descriptor;
    // From here the descriptor belongs to minizip's stream, closed with it (or by open_descriptor).
    unzFile zip = unzOpen2_64(&fd, &io);
    if (zip == nullptr) return fail(ZipOpenFailure::NotZip);
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
      unzClose(zip);
      return fail(ZipOpenFailure::NotZip);
    }
    return std::unique_ptr<ZipArchive>(std::make_unique<MinizipArchive>(zip, global.number_entry));
  }
};

}  // namespace

std::shared_ptr<ZipReader> make_minizip_reader() { return std::make_shared<MinizipReader>(); }

}  // namespace varnock::platform
