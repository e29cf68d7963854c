#pragma once
// A simulated players' or judges' device for tests. It speaks the Tournament Wi-Fi channel with
// OpenSSL directly, written from the wire description rather than from the shell's own code, so a
// mistake made the same way on both sides cannot hide.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnock::testing {

using SimBytes = std::vector<std::uint8_t>;

std::string sim_base64(const SimBytes& bytes);
std::optional<SimBytes> sim_unbase64(std::string_view text);
std::string sim_hex(const std::uint8_t* data, std::size_t size);

// The device's half of the channel, without any socket.
class SimChannel {
 public:
  // A random device key and nonce.
  SimChannel();
  // A fixed device scalar and client nonce (known-answer vectors).
  SimChannel(const std::array<std::uint8_t, 32>& scalar, const std::array<std::uint8_t, 32>& nonce);
  ~SimChannel();
  SimChannel(const SimChannel&) = delete;
  SimChannel& operator=(const SimChannel&) = delete;

  const SimBytes& public_key() const { return public_key_; }
  const SimBytes& client_nonce() const { return nonce_; }

  // The "secureClientHello" line (without line feed).
  std::string hello() const;
  // Checks the server hello (proof included) and derives the keys; false when anything is off.
  bool accept_server_hello(std::string_view line);

  // Does the ECDH against this server point now, so that a later hello with the same point costs
  // only the key derivation and the proof (load clients keep their own cost out of the timing).
  void precompute_shared_secret(std::string_view server_public_key_b64);

  // An envelope from the device with the next sequence (or the given one), under the device's key
  // and label unless told to use the other.
  std::string seal(std::string_view plaintext, std::optional<std::uint64_t> sequence = {},
                   bool wrong_label = false, bool wrong_key = false);
  // Opens an envelope from the shell; none on any failure.
  std::optional<std::string> open(std::string_view line);

  std::string server_public_key_b64;
  std::string network_session_id;
  std::string server_nonce_b64;
  std::string proof_b64;
  SimBytes z, send_key, receive_key, confirm_key;

 private:
  bool derive_shared_secret(const SimBytes& server_key);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string precomputed_for_;
  SimBytes public_key_;
  SimBytes nonce_;
  std::uint64_t send_sequence_ = 0;
  std::uint64_t receive_sequence_ = 0;
};

// A device connected over TCP.
class SimDevice {
 public:
  SimDevice() = default;
  // A device whose channel key is fixed, so it can come back as the same device.
  SimDevice(const std::array<std::uint8_t, 32>& scalar, const std::array<std::uint8_t, 32>& nonce)
      : channel(scalar, nonce) {}
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Connects to host:port (IPv4 or IPv6 literal), from `source` (an address literal of the same
  // family) when given. A positive `receive_buffer` is set before connecting, so the window stays
  // small for a device that stops reading.
  bool connect_to(const std::string& host, std::uint16_t port, const std::string& source = "");
  int receive_buffer = 0;
  bool send_raw(std::string_view bytes);
  bool send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }
  // The next line from the shell, waiting at most `wait`; none on time-out or close.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // True when the shell closed the connection within `wait`.
  bool wait_closed(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // hello + server hello.
  bool handshake(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Seals and sends one request; answers the opened reply.
  bool send_message(const nlohmann::json& message);
  std::optional<nlohmann::json> read_message(std::chrono::milliseconds wait = std::chrono::seconds(5));
  void close();

  SimChannel channel;
  int fd = -1;

 private:
  std::string pending_;
};

// {"protocolVersion":9,"requestID":id,"type":"joinTournament"}
nlohmann::json join_tournament_request(const std::string& request_id);

}  // namespace varnock::testing
