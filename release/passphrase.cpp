#include "release/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace varnock::release {

Passphrase::Passphrase(Passphrase&& other) noexcept : buffer_(other.buffer_), size_(other.size_) {
  wipe_secret(other.buffer_.data(), other.buffer_.size());
  other.size_ = 0;
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    buffer_ = other.buffer_;
    size_ = other.size_;
    wipe_secret(other.buffer_.data(), other.buffer_.size());
    other.size_ = 0;
  }
  return *this;
}

void Passphrase::drop_last() {
  if (size_ > 0) buffer_[--size_] = '\0';
}

Passphrase::~Passphrase() { wipe_secret(buffer_.data(), buffer_.size()); }

bool Passphrase::push(char c) {
  if (size_ >= buffer_.size()) return false;
  buffer_[size_++] = c;
  return true;
}

bool Passphrase::operator==(const Passphrase& other) const { return text() == other.text(); }

namespace {

// One line from `fd`, byte by byte.
Result<Passphrase, std::string> read_line(int fd) {
  Passphrase out;
  while (true) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("the passphrase cannot be read (") + std::strerror(errno) + ")");
    if (n == 0 || c == '\n') break;
    if (!out.push(c)) {
      wipe_secret(&c, 1);
      return fail(std::string("the passphrase is longer than ") + std::to_string(kMaxPassphraseBytes) + " bytes");
    }
  }
  if (out.text().ends_with('\r')) out.drop_last();
  if (out.text().empty()) return fail(std::string("the passphrase is empty"));
  return out;
}

}  // namespace

Result<Passphrase, std::string> read_passphrase_from_fd(int fd) {
  if (fd < 0) return fail(std::string("no passphrase descriptor"));
  return read_line(fd);
}

Result<Passphrase, std::string> read_passphrase_from_terminal(bool confirm) {
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return fail(std::string("no terminal to ask for the passphrase (use --passphrase-fd N)"));
  struct termios saved {};
  if (::tcgetattr(tty.get(), &saved) != 0) return fail(std::string("the terminal cannot be set to hide the passphrase"));
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0) {
    return fail(std::string("the terminal cannot be set to hide the passphrase"));
  }
  auto ask = [&](std::string_view prompt) {
    (void)!::write(tty.get(), prompt.data(), prompt.size());
    return read_line(tty.get());
  };
  auto first = ask("Passphrase: ");
  Result<Passphrase, std::string> answer = std::move(first);
  if (answer && confirm) {
    auto second = ask("Passphrase again: ");
    if (!second) {
      answer = fail(second.error());
    } else if (!(*second == *answer)) {
      answer = fail(std::string("the two passphrases differ"));
    }
  }
  ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  return answer;
}

Result<Passphrase, std::string> read_passphrase(int fd, bool confirm) {
  return fd >= 0 ? read_passphrase_from_fd(fd) : read_passphrase_from_terminal(confirm);
}

}  // namespace varnock::release
