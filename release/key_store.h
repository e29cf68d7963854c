#pragma once
// The release key file on disk: made once, new and owner-only; opened only when nobody else can
// read it.
#include <filesystem>
#include <optional>
#include <string>

#include "base/ed25519.h"
#include "base/key_file.h"
#include "base/result.h"

namespace varnock::release {

// Makes a new key pair and writes it sealed under `passphrase` to `path`, which must not exist
// (never overwritten, no link followed), mode 0600 whatever the umask. The public key's base64.
Result<std::string, std::string> create_key_file(const std::filesystem::path& path, std::string_view passphrase,
                                                 const KeyFileCost& cost = default_key_file_cost());

// Why a secret's file open at `fd` (the key file, a passphrase file) may not be used, as one line
// that begins with `what`: another user owns it, or others may read it (mode or access list).
std::optional<std::string> why_secret_file_is_open(int fd, const std::string& what);

// Why a folder that keeps something of the user's for later (the key file's folder, a build folder)
// may not be used, as one line that begins with `what`: another account could change what is in it
// (owner, mode or access list, as path_trust judges; a sticky folder such as /tmp counts, as anyone
// may make there again what is gone). Says the chmod that mends it.
std::optional<std::string> why_private_folder_is_open(int fd, const std::string& what);

// The one command that closes `folder` (open at `fd`) to other accounts, given why it is open; for a
// folder of another account's, what to do instead (it is not the user's to mend).
std::string private_folder_mend(int fd, const std::filesystem::path& folder, const std::string& why);

// The sealed key as stored, refused when others can read the file or it is not a key file.
Result<SealedKey, std::string> read_key_file(const std::filesystem::path& path);

// The pair, refused with a one-line reason: the file as above, or a passphrase that does not open it.
Result<Ed25519KeyPair, std::string> load_key_file(const std::filesystem::path& path, std::string_view passphrase);

std::string public_key_text(const Ed25519PublicKey& key);

}  // namespace varnock::release
