#pragma once
// The passphrase that opens the release key: from the terminal without echo, or from a file
// descriptor for unattended runs; never from the command line or the environment. It lives in one
// fixed buffer that is wiped when it goes away, so no copy is left behind in freed memory.
#include <string>
#include <string_view>

#include "base/key_file.h"
#include "base/result.h"

namespace varnock::release {

class Passphrase {
 public:
  Passphrase();
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  Passphrase(Passphrase&& other) noexcept;
  Passphrase& operator=(Passphrase&& other) noexcept;
  ~Passphrase();

  std::string_view text() const { return {buffer_, size_}; }
  // Appends one byte; false once the buffer is full.
  bool push(char c);
  void drop_last();
  bool operator==(const Passphrase& other) const;

 private:
  char* buffer_ = nullptr;  // kMaxPassphraseBytes in a page of its own
  std::size_t size_ = 0;
};

// What keygen asks of a new passphrase, in characters: the key file can be copied and guessed at
// offline, and only the passphrase's length stands between a guesser and the key.
inline constexpr std::size_t kMinNewPassphraseCharacters = 16;
// Characters (UTF-8 code points) in a passphrase.
std::size_t passphrase_characters(std::string_view text);

// Everything up to the first line feed or the end (a carriage return before the line feed is
// dropped); refused when empty or longer than the buffer, or when the read fails. The descriptor is
// read byte by byte, so nothing after the line feed is taken from it. A regular file behind the
// descriptor must be one only its owner, the user, may read (as the key file).
Result<Passphrase, std::string> read_passphrase_from_fd(int fd);

// Asked on /dev/tty with echo off; `confirm` asks a second time and refuses when the two differ.
Result<Passphrase, std::string> read_passphrase_from_terminal(bool confirm);

// The descriptor when one is given, else the terminal.
Result<Passphrase, std::string> read_passphrase(int fd, bool confirm);

}  // namespace varnock::release
