#include "state/known_hosts.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include <openssl/sha.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/text.hpp"
#include "qfh/rendezvous/relay_messages.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "# QuillFernHarbor known hosts: <address> <device-id>";

// Load-change-save of one process runs one at a time.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// "key value": the key up to the first white space, the value 32 hex digits; anything else
// costs only its own line.
std::optional<std::pair<std::string, HostPin>> parse_known_hosts_line(std::string_view raw) {
  std::string_view line = transport::trim_unicode_space(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // The key ends at the first white space; `line` is trimmed, so white space found at a
  // position can only be at its front.
  std::size_t end = 0;
  for (; end < line.size(); ++end) {
    const auto c = static_cast<unsigned char>(line[end]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) break;
    if (c >= 0xC0 && transport::trim_unicode_space(line.substr(end)).size() < line.size() - end)
      break;
  }
  std::string key(line.substr(0, end));
  key = base::ascii_lower(key);
  std::string_view value = transport::trim_unicode_space(line.substr(end));
  if (value.size() != 32) return std::nullopt;
  auto bytes = base::from_hex(value);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  HostPin pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return std::pair(std::move(key), pin);
}

std::expected<std::map<std::string, HostPin>, std::string> read_pins(const fs::path& path) {
  auto data = base::read_file(path);
  if (!data) {
    if (data.error() == std::errc::no_such_file_or_directory)
      return std::map<std::string, HostPin>{};
    return std::unexpected(base::error_text(data.error()));
  }
  return parse_known_hosts(*data);
}

std::expected<void, transport::IoError> write_pins(const fs::path& path,
                                                   const std::map<std::string, HostPin>& pins) {
  auto written = base::write_file_atomic(path, known_hosts_text(pins), 0644);
  if (!written) return std::unexpected(transport::IoError::from(written.error()));
  return {};
}

}  // namespace

std::expected<std::map<std::string, HostPin>, std::string> parse_known_hosts(base::ByteView data) {
  std::map<std::string, HostPin> pins;
  if (!transport::wire::is_valid_utf8(data))
    return std::unexpected(std::string("the file known-hosts is not valid UTF-8 text"));
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The last of equal keys wins.
    if (auto entry = parse_known_hosts_line(line)) pins[entry->first] = entry->second;
  }
  return pins;
}

std::string known_hosts_text(const std::map<std::string, HostPin>& pins) {
  std::string text(kHeader);
  text += '\n';
  for (const auto& [key, value] : pins) {
    text += key;
    text += ' ';
    text += base::to_hex(base::ByteView(value.data(), value.size()));
    text += '\n';
  }
  return text;
}

std::string normalise_known_hosts_key(std::string_view key) {
  std::string out(transport::trim_unicode_space(key));
  out = base::ascii_lower(out);
  return out;
}

std::expected<KnownHosts, std::string> KnownHosts::load() {
  return load_from(base::app_data_path(kKnownHostsFile));
}

std::expected<KnownHosts, std::string> KnownHosts::load_from(fs::path path) {
  auto pins = read_pins(path);
  if (!pins) return std::unexpected(pins.error());
  return KnownHosts(std::move(path), std::move(*pins));
}

std::optional<HostPin> KnownHosts::lookup(std::string_view key) const {
  auto it = pins_.find(normalise_known_hosts_key(key));
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

PinCheck KnownHosts::check(std::string_view key, const HostPin& presented) const {
  auto pinned = lookup(key);
  if (!pinned) return {};
  if (*pinned == presented) return {PinCheck::State::Match, *pinned};
  return {PinCheck::State::Mismatch, *pinned};
}

std::expected<void, transport::IoError> KnownHosts::pin(std::string_view key,
                                                        const HostPin& value) {
  std::lock_guard lock(store_mutex());
  // Apply the change to what the file holds now, so a pin saved meanwhile is kept.
  auto current = read_pins(path_);
  if (!current) return std::unexpected(transport::IoError::other(current.error()));
  (*current)[normalise_known_hosts_key(key)] = value;
  auto saved = write_pins(path_, *current);
  if (!saved) return saved;
  pins_ = std::move(*current);
  return {};
}

std::expected<std::optional<HostPin>, transport::IoError> KnownHosts::pin_unless_changed(
    std::string_view key, const HostPin& value, const std::optional<HostPin>& seen) {
  std::lock_guard lock(store_mutex());
  auto current = read_pins(path_);
  if (!current) return std::unexpected(transport::IoError::other(current.error()));
  const std::string normal = normalise_known_hosts_key(key);
  if (auto it = current->find(normal); it != current->end() && it->second != seen) {
    HostPin stored = it->second;
    pins_ = std::move(*current);
    return stored;
  }
  (*current)[normal] = value;
  auto saved = write_pins(path_, *current);
  if (!saved) return std::unexpected(saved.error());
  pins_ = std::move(*current);
  return std::nullopt;
}

std::expected<bool, transport::IoError> KnownHosts::forget(std::string_view key) {
  std::lock_guard lock(store_mutex());
  auto current = read_pins(path_);
  if (!current) return std::unexpected(transport::IoError::other(current.error()));
  if (current->erase(normalise_known_hosts_key(key)) == 0) {
    pins_ = std::move(*current);
    return false;
  }
  auto saved = write_pins(path_, *current);
  if (!saved) return std::unexpected(saved.error());
  pins_ = std::move(*current);
  return true;
}

std::expected<void, transport::IoError> write_known_hosts(const KnownHosts& store) {
  std::lock_guard lock(store_mutex());
  return write_pins(store.path_, store.pins_);
}

std::expected<bool, admission::SessionError> verify_or_pin_host(KnownHosts& store,
                                                                std::string_view key,
                                                                const HostPin& presented) {
  auto check = store.check(key, presented);
  switch (check.state) {
    case PinCheck::State::Unknown: {
      auto pinned = store.pin_unless_changed(key, presented, std::nullopt);
      if (!pinned) return std::unexpected(admission::SessionError::io(pinned.error()));
      if (!*pinned) return false;
      // Another connection pinned the key since this copy was loaded: decide on that pin.
      if (**pinned == presented) return true;
      check.pinned = **pinned;
      break;
    }
    case PinCheck::State::Match:
      return true;
    case PinCheck::State::Mismatch:
      break;
  }
  return std::unexpected(admission::SessionError::host_key_changed(
      base::to_hex(base::ByteView(check.pinned.data(), check.pinned.size())),
      base::to_hex(base::ByteView(presented.data(), presented.size()))));
}

std::string key_fingerprint(base::ByteView bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  const std::string hex = base::to_hex(base::ByteView(digest.data(), digest.size()));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += ' ';
    out += hex.substr(i, 4);
  }
  return out;
}

std::string ssh_key_type_text(std::string_view algorithm) {
  if (algorithm == "ssh-ed25519") return "ED25519";
  if (algorithm == "ssh-rsa" || algorithm.starts_with("rsa-sha2-")) return "RSA";
  if (algorithm.starts_with("ecdsa-sha2-")) return "ECDSA";
  if (algorithm == "ssh-dss") return "DSA";
  if (algorithm == "sk-ssh-ed25519@openssh.com") return "ED25519-SK";
  if (algorithm == "sk-ecdsa-sha2-nistp256@openssh.com") return "ECDSA-SK";
  return std::string(algorithm);
}

std::string presented_ssh_key_line(std::string_view algorithm, std::string_view fingerprint) {
  // Nothing follows the fingerprint: it is copied and compared as it stands.
  return "The server presented the " + ssh_key_type_text(algorithm) + " key " +
         std::string(fingerprint);
}

std::string certificate_sha256_text(base::ByteView der) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der.data(), der.size(), digest.data());
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : digest) {
    if (!out.empty()) out += ':';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string presented_certificate_line(base::ByteView der) {
  return "The server presented the certificate with SHA-256 fingerprint " +
         certificate_sha256_text(der);
}

std::string new_server_text(const HostPin& presented) {
  return std::string(kNewServer) + ": this server was never met before; the host presented " +
         base::to_hex(base::ByteView(presented.data(), presented.size())) +
         ". Nothing was sent. Compare its key below with what the server's own tools print, "
         "and trust it to connect.";
}

std::string unwrapped_new_server(std::string text) {
  const auto at = text.find(std::string(kNewServer) + ": ");
  if (at == std::string::npos) return text;
  return text.substr(at);
}

std::string known_hosts_key(std::string_view typed) {
  if (auto nook = rendezvous::parse_nook_id(typed)) return "id:" + std::to_string(nook->value);
  // A bare IPv6 address is the same host as its bracketed form.
  if (auto hp = transport::parse_host_port(transport::bracket_bare_ipv6(typed), 9000))
    return hp->host + ":" + std::to_string(hp->port);
  return std::string(transport::trim_unicode_space(typed));
}

namespace {

class KnownHostsPinStore final : public tls::PinStore {
 public:
  explicit KnownHostsPinStore(fs::path file) : file_(std::move(file)) {}
  std::expected<std::optional<tls::CertPin>, std::string> lookup(std::string_view key) override {
    auto store = load();
    if (!store) return std::unexpected(store.error());
    return store->lookup(key);
  }
  std::expected<std::optional<tls::CertPin>, std::string> pin(
      std::string_view key, const tls::CertPin& value,
      const std::optional<tls::CertPin>& seen) override {
    auto store = load();
    if (!store) return std::unexpected(store.error());
    auto saved = store->pin_unless_changed(key, value, seen);
    if (!saved) return std::unexpected(saved.error().display());
    return *saved;
  }

 private:
  std::expected<KnownHosts, std::string> load() const {
    return file_.empty() ? KnownHosts::load() : KnownHosts::load_from(file_);
  }
  fs::path file_;
};

bool is_key_changed(std::string_view text) { return text.starts_with("HOST KEY CHANGED"); }

// The store's decision, with the refused certificate's fingerprint below a HOST KEY CHANGED
// refusal, so the user can compare it with what the server's own tools print.
class ShowingPinPolicy final : public tls::CertPinPolicy {
 public:
  ShowingPinPolicy(std::shared_ptr<tls::PinStore> store, std::string key)
      : inner_(std::move(store), std::move(key)) {}
  std::expected<tls::CertTrust, std::string> check(std::span<const std::uint8_t> der,
                                                   bool vouched) override {
    auto decided = inner_.check(der, vouched);
    if (!decided && is_key_changed(decided.error()))
      decided.error() += "\n" + presented_certificate_line(der);
    // Not vouched for and not pinned: the user decides first. Pinned now without a vouch
    // means the store had no pin (a changed one is refused above).
    if (decided && *decided == tls::CertTrust::PinnedNow && !vouched) {
      const tls::CertPin pin = tls::certificate_pin(der, false);
      return std::unexpected(new_server_text(pin) + "\n" + presented_certificate_line(der));
    }
    return decided;
  }
  std::expected<void, tls::TlsConnectError> commit(std::span<const std::uint8_t> der,
                                                   bool vouched) override {
    auto done = inner_.commit(der, vouched);
    if (!done && done.error().refused && is_key_changed(done.error().text))
      done.error().text += "\n" + presented_certificate_line(der);
    return done;
  }

 private:
  tls::StorePinPolicy inner_;
};

}  // namespace

tls::CertPinPolicyPtr known_hosts_pin_policy(std::string key, fs::path file) {
  return std::make_shared<ShowingPinPolicy>(std::make_shared<KnownHostsPinStore>(std::move(file)),
                                            std::move(key));
}

std::expected<std::string, std::string> parse_ssh_address(std::string_view addr) {
  auto hp = transport::parse_host_port(transport::bracket_bare_ipv6(addr), 22);
  if (!hp) return std::unexpected(std::string("enter the SSH server as host or host:port"));
  return "ssh:" + hp->host + ":" + std::to_string(hp->port);
}

}  // namespace qfh::app
