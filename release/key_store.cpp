/*
 * Keeps the release signing key on disk. create_key_file makes a pair, seals it under a
 * passphrase, writes it to a file it creates new with mode 0600, flushes the file and its folder,
 * and returns the public key in base64. read_key_file opens a regular file, refuses it when others
 * can read it, reads at most kMaxKeyFileBytes and parses it; load_key_file then opens the seal
 * with the passphrase. The why_ functions turn path_trust findings into one-line refusals that end
 * with what would mend them.
 */
#include "release/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/file_read.h"
#include "base/path_trust.h"
#include "base/unique_fd.h"
#include "updater/file_ops.h"

namespace varnock::release {

std::string public_key_text(const Ed25519PublicKey& key) { return base64_encode(key.data(), key.size()); }

Result<std::string, std::string> create_key_file(const std::filesystem::path& path, std::string_view passphrase,
                                                 const KeyFileCost& cost) {
  const Ed25519KeyPair pair = ed25519_generate_key_pair();
  auto sealed = seal_key(pair, passphrase, cost);
  // Sealing runs before the file is made, so a failure here leaves nothing on disk.
  if (!sealed) return fail(std::string("the key cannot be sealed (not enough memory for its cost)"));
  Fd fd(updater::create_new_file(path, 0600));
  if (fd.get() < 0) {
    // errno is read straight after create_new_file, while it still holds that call's error; an
    // existing file is reported and left as it is.
    if (errno == EEXIST) return fail(std::string("the key file ") + path.string() + " exists already: it is never overwritten");
    return fail(std::string("the key file ") + path.string() + std::string(" cannot be made (") + std::strerror(errno) + ")");
  }
  const std::string text = write_key_file(*sealed);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The file and then its parent folder are flushed, so both the key's bytes and its name reach
  // disk before the public key is handed out.
  if (!updater::write_all(fd.get(), bytes) || !updater::flush_file(fd.get(), path) ||
      !updater::flush_parent_folder(path)) {
    // errno is saved before unlink can overwrite it; the partly written file is removed so that a
    // later try does not meet EEXIST.
    const int error = errno;
    ::unlink(path.c_str());
    return fail(std::string("the key file ") + path.string() + std::string(" cannot be written (") + std::strerror(error) + ")");
  }
  return public_key_text(pair.public_key);
}

std::optional<std::string> why_secret_file_is_open(int fd, const std::string& what) {
  auto why = why_others_can_read(fd);
  if (!why) return std::nullopt;
  return what + " " + *why + ": only its owner may read it (chmod 600)";
}

std::string private_folder_mend(int fd, const std::filesystem::path& folder, const std::string& why) {
  // Another account's folder (root's /tmp among them) is not the user's to mend.
  struct stat st {};
  // When the folder's owner is not the effective user, no chmod is offered, because only the owner
  // could run it.
  if (::fstat(fd, &st) == 0 && st.st_uid != ::geteuid()) return "use a folder of your own";
  // The reason text is searched for "access list" to choose setfacl -b, which strips the extra ACL
  // entries; any other reason gets chmod go-w.
  if (why.find("access list") != std::string::npos) return "setfacl -b " + folder.string();
  return "chmod go-w " + folder.string();
}

std::optional<std::string> why_private_folder_is_open(int fd, const std::string& what) {
  // StickyFolders::are_open_to_others makes a sticky folder such as /tmp count as open here.
  auto why = why_others_can_change(fd, process_path_trust(), StickyFolders::are_open_to_others);
  if (!why) return std::nullopt;
  char named[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // The name comes from the descriptor's /proc link, so it is the folder actually opened; one byte
  // of the buffer is kept free, and a failed read names it "the folder".
  const ssize_t n = ::readlink(link.c_str(), named, sizeof named - 1);
  const std::string folder = n > 0 ? std::string(named, static_cast<std::size_t>(n)) : std::string("the folder");
  const std::string mend = private_folder_mend(fd, folder, *why);
  // A mend that begins "use " is advice, not a command, so it is not put in parentheses: "<what>
  // <why>: use a folder of your own".
  if (mend.starts_with("use ")) return what + " " + *why + ": " + mend;
  return what + " " + *why + ": no other account may change it (" + mend + ")";
}

Result<SealedKey, std::string> read_key_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(std::string("the key file ") + path.string() + std::string(" ") + fd.error().what);
  // The permission check runs on the open descriptor, before any byte of the secret is read.
  if (auto why = why_secret_file_is_open(fd->get(), std::string("the key file ") + path.string())) return fail(*why);
  auto text = read_open_file(fd->get(), kMaxKeyFileBytes);
  if (!text) {
    // A file larger than kMaxKeyFileBytes gets the same message as one that does not parse.
    if (text.error().kind == FileReadFailure::Kind::TooLarge) return fail(std::string("the file ") + path.string() + " is not a release key file");
    return fail(std::string("the key file ") + path.string() + std::string(" ") + text.error().what);
  }
  auto key = parse_key_file(*text);
  if (!key) return fail(std::string("the file ") + path.string() + " is not a release key file");
  return *key;
}

Result<Ed25519KeyPair, std::string> load_key_file(const std::filesystem::path& path, std::string_view passphrase) {
  auto sealed = read_key_file(path);
  if (!sealed) return fail(sealed.error());
  auto pair = open_key(*sealed, passphrase);
  // Any failure of open_key is reported as a passphrase that does not fit.
  if (!pair) return fail(std::string("the passphrase does not open the key file ") + path.string());
  return *pair;
}

}  // namespace varnock::release
