// The controller's pins of the hosts it has met: one 16-byte value per key naming the protocol
// and the host, kept in `known-hosts` in the app-data folder. Own-protocol hosts are pinned on
// first use; SSH, RDP and VNC servers only once the user trusted the key shown.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qfh/base/bytes.hpp"
#include "qfh/admission/ids.hpp"
#include "qfh/tls/tls.hpp"
#include "qfh/transport/error.hpp"

namespace qfh::app {

inline constexpr const char* kKnownHostsFile = "known-hosts";

using HostPin = std::array<std::uint8_t, 16>;

struct PinCheck {
  enum class State { Unknown, Match, Mismatch };
  State state = State::Unknown;
  HostPin pinned{};  // the differing value for Mismatch
};

// Keys are compared trimmed (Unicode white space) and with ASCII letters in lower case.
std::string normalise_known_hosts_key(std::string_view key);

// The pins of a known-hosts file's bytes (UTF-8 text; a line that is not "key value" is
// skipped, the last of equal keys wins), and the file's text of pins.
std::expected<std::map<std::string, HostPin>, std::string> parse_known_hosts(base::ByteView data);
std::string known_hosts_text(const std::map<std::string, HostPin>& pins);

// Every user loads its own copy, changes it and saves it whole; the writes of one process are
// serialised, and each change is applied to the file's current pins, so two pins written at
// the same moment are both kept.
class KnownHosts {
 public:
  // The store of `known-hosts` in the app-data folder; a missing file is an empty store.
  static std::expected<KnownHosts, std::string> load();
  static std::expected<KnownHosts, std::string> load_from(std::filesystem::path path);

  std::optional<HostPin> lookup(std::string_view key) const;
  PinCheck check(std::string_view key, const HostPin& presented) const;
  // Stores or replaces the pin and saves the store.
  std::expected<void, transport::IoError> pin(std::string_view key, const HostPin& value);
  // Stores the pin only when the file's pin for the key is still `seen` or none, deciding on
  // the file as read under the store's lock; otherwise writes nothing and answers the file's
  // pin (nullopt: stored). Either way this copy then holds the file's pins.
  std::expected<std::optional<HostPin>, transport::IoError> pin_unless_changed(
      std::string_view key, const HostPin& value, const std::optional<HostPin>& seen);
  // Removes the pin; saves only when there was one. Answers whether one was removed.
  std::expected<bool, transport::IoError> forget(std::string_view key);

  const std::map<std::string, HostPin>& pins() const { return pins_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  KnownHosts(std::filesystem::path path, std::map<std::string, HostPin> pins)
      : path_(std::move(path)), pins_(std::move(pins)) {}
  friend std::expected<void, transport::IoError> write_known_hosts(const KnownHosts& store);

  std::filesystem::path path_;
  std::map<std::string, HostPin> pins_;
};

// The header line, then "key value" per pin in key order, through a temporary file.
std::expected<void, transport::IoError> write_known_hosts(const KnownHosts& store);

// Pins `presented` on first contact (true: the key was known already); a differing pin is
// refused with HOST KEY CHANGED and left as it is. "First contact" is decided again on the
// file when pinning, so a pin another connection recorded meanwhile is never replaced.
std::expected<bool, admission::SessionError> verify_or_pin_host(KnownHosts& store,
                                                                std::string_view key,
                                                                const HostPin& presented);

// The SHA-256 of the bytes as 16 groups of four lower-case hex digits (79 characters).
std::string key_fingerprint(base::ByteView bytes);

// A changed key is shown as the server's own tools print it, on a line after the HOST KEY
// CHANGED sentence: an SSH key as its type and "SHA256:" Base64 (as ssh-keygen -l), a
// certificate as its SHA-256 in colon hex (as openssl x509 -fingerprint).
std::string ssh_key_type_text(std::string_view algorithm);  // "ssh-ed25519" → "ED25519"
std::string presented_ssh_key_line(std::string_view algorithm, std::string_view fingerprint);
std::string certificate_sha256_text(base::ByteView der);  // "AB:CD:…", 95 characters
std::string presented_certificate_line(base::ByteView der);

// The refusal of a server never met before, naming the pin of the key it presented; the key
// follows on the next line as its own tools print it. The user's trust pins that key (see
// forget_host), and the connect is then made again.
inline constexpr std::string_view kNewServer = "NEW SERVER";
std::string new_server_text(const HostPin& presented);
// A connect's failure text with a NEW SERVER refusal in it, shown as that refusal alone (not
// wrapped as a refused certificate: nothing is wrong with it yet); any other text unchanged.
std::string unwrapped_new_server(std::string text);

// The pin key of an own-protocol address as typed: "id:" + nine digits for a Nook ID, else
// host:port (default 9000, host bare), else the trimmed text. Never fails.
std::string known_hosts_key(std::string_view typed);

// The certificate pins of RDP and VNC servers, kept in the known-hosts store at `file`, for
// the pin key ("vnc:host:port", "rdp:host:port"). Each check and commit loads the store anew.
// A certificate a trusted authority vouches for is pinned as it comes; any other one of a
// server with no pin is refused with the NEW SERVER text, before any login is sent.
tls::CertPinPolicyPtr known_hosts_pin_policy(std::string key, std::filesystem::path file = {});

// The pin key of an SSH server: "ssh:" + host + ":" + port (default 22).
std::expected<std::string, std::string> parse_ssh_address(std::string_view addr);

}  // namespace qfh::app
