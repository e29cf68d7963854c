#include "release/passphrase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "base/unique_fd.h"
#include "release/key_store.h"

namespace varnock::release {

namespace {

std::size_t page_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  return (kMaxPassphraseBytes + size - 1) / size * size;
}

}  // namespace

Passphrase::Passphrase() {
  void* page = ::mmap(nullptr, page_bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw std::bad_alloc();
  // Both are care beyond the dumpable flag; a limit on locked memory only costs the first.
  (void)::mlock(page, page_bytes());
  (void)::madvise(page, page_bytes(), MADV_DONTDUMP);
  // The processes that keep the build's programs are forks of this one: they get a blank page.
  (void)::madvise(page, page_bytes(), MADV_WIPEONFORK);
  buffer_ = static_cast<char*>(page);
}

Passphrase::Passphrase(Passphrase&& other) noexcept : buffer_(other.buffer_), size_(other.size_) {
  other.buffer_ = nullptr;
  other.size_ = 0;
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  std::swap(buffer_, other.buffer_);
  std::swap(size_, other.size_);
  return *this;
}

void Passphrase::drop_last() {
  if (size_ > 0) buffer_[--size_] = '\0';
}

Passphrase::~Passphrase() {
  if (buffer_ == nullptr) return;
  wipe_secret(buffer_, page_bytes());
  ::munlock(buffer_, page_bytes());
  ::munmap(buffer_, page_bytes());
}

bool Passphrase::push(char c) {
  if (size_ >= kMaxPassphraseBytes) return false;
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

std::size_t passphrase_characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Result<Passphrase, std::string> read_passphrase_from_fd(int fd) {
  if (fd < 0) return fail(std::string("no passphrase descriptor"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A pipe or a terminal is the user's at this moment; a file stays, and is a secret's file.
    char named[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), named, sizeof named - 1);
    const std::string what = "the passphrase file " + (n > 0 ? std::string(named, static_cast<std::size_t>(n)) + " " : std::string()) +
                             "(descriptor " + std::to_string(fd) + ")";
    if (auto why = why_secret_file_is_open(fd, what)) return fail(*why);
  }
  return read_line(fd);
}

namespace {

// The terminal a prompt has set to hide what is typed, and its settings before, for a signal that
// ends the process at the prompt to put back first.
volatile sig_atomic_t hidden_tty = -1;
struct termios tty_before {};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction handlers_before[std::size(kEndingSignals)];

void put_back_and_end(int signal) {
  const int saved_errno = errno;
  if (hidden_tty >= 0) ::tcsetattr(hidden_tty, TCSANOW, &tty_before);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &handlers_before[i], nullptr);
  }
  // Delivered again once this returns, to what handled it before (by default: the end).
  ::raise(signal);
  errno = saved_errno;
}

// Echo off on `fd` for as long as it lives; the settings come back on every way out: a return, a
// refusal, an exception, or a signal that ends the process (Ctrl-C, a closed terminal, a kill).
class HiddenInput {
 public:
  explicit HiddenInput(int fd) : fd_(fd) {}
  bool hide() {
    if (::tcgetattr(fd_, &tty_before) != 0) return false;
    struct sigaction put_back {};
    put_back.sa_handler = put_back_and_end;
    sigemptyset(&put_back.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction& before = handlers_before[i];
      ::sigaction(kEndingSignals[i], nullptr, &before);
      // A signal the user chose to ignore (nohup) stays ignored.
      if (before.sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &put_back, nullptr);
    }
    hidden_tty = fd_;
    struct termios quiet = tty_before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    hidden_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    return hidden_;
  }
  ~HiddenInput() {
    if (hidden_) ::tcsetattr(fd_, TCSAFLUSH, &tty_before);
    hidden_tty = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (handlers_before[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &handlers_before[i], nullptr);
    }
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  int fd_;
  bool hidden_ = false;
};

}  // namespace

Result<Passphrase, std::string> read_passphrase_from_terminal(bool confirm) {
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return fail(std::string("no terminal to ask for the passphrase (use --passphrase-fd N)"));
  HiddenInput hidden(tty.get());
  if (!hidden.hide()) return fail(std::string("the terminal cannot be set to hide the passphrase"));
  auto ask = [&](const std::string& prompt) {
    (void)!::write(tty.get(), prompt.data(), prompt.size());
    return read_line(tty.get());
  };
  auto first = ask(confirm ? "Passphrase (at least " + std::to_string(kMinNewPassphraseCharacters) + " characters): "
                           : std::string("Passphrase: "));
  Result<Passphrase, std::string> answer = std::move(first);
  if (answer && confirm) {
    auto second = ask("Passphrase again: ");
    if (!second) {
      answer = fail(second.error());
    } else if (!(*second == *answer)) {
      answer = fail(std::string("the two passphrases differ"));
    }
  }
  return answer;
}

Result<Passphrase, std::string> read_passphrase(int fd, bool confirm) {
  return fd >= 0 ? read_passphrase_from_fd(fd) : read_passphrase_from_terminal(confirm);
}

}  // namespace varnock::release
