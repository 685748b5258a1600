// The client side of RFB (VNC): handshake and security negotiation (None, VNC password,
// VeNCrypt with X.509 only), connect over any byte stream, the reader task that decodes the
// server's updates into a Framebuffer, and the writer task that sends requests and input.
//
//   auto client = co_await connect_vnc_over_stream(make_tcp_stream(std::move(socket)), options);
//   auto [frame, version] = co_await client->pictures->changed(seen);
//   client->input->try_send(VncInput{InputEvent{InputEvent::MouseMove{10, 20}}});
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/media/frame.hpp"
#include "qfh/tls/tls.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/vnc/error.hpp"
#include "qfh/vnc/framebuffer.hpp"

namespace qfh::vnc {

using transport::ByteStream;

inline constexpr std::uint32_t kMaxRfbString = 1048576;

// What a connect asks for. The password is overwritten with zeros when released.
struct VncOptions {
  std::optional<std::string> password;
  std::optional<std::string> user_name;        // X509Plain; empty counts as absent
  std::optional<std::string> tls_server_name;  // absent: VeNCrypt and X.509 never chosen
  tls::CertPinPolicyPtr pin_policy;
  bool shared = true;
  bool require_encryption = false;

  VncOptions() = default;
  VncOptions(const VncOptions&) = default;
  VncOptions(VncOptions&&) noexcept = default;
  VncOptions& operator=(const VncOptions&) = default;
  VncOptions& operator=(VncOptions&&) noexcept = default;
  ~VncOptions();
};

enum class VncLogin : std::uint8_t { None = 0, VncPassword = 1, UserAndPassword = 2 };
// "no login", "VNC password", "user name and password".
std::string_view vnc_login_words(VncLogin login);

struct VncTlsInfo {
  std::string version;
  std::vector<std::uint8_t> certificate;
  tls::CertTrust trust = tls::CertTrust::PinnedNow;
};

struct VncSecurity {
  std::optional<VncTlsInfo> tls;
  VncLogin login = VncLogin::None;
};

struct VncHandshake {
  std::unique_ptr<ByteStream> stream;  // plain, or the TLS stream after VeNCrypt X.509
  std::uint32_t version_minor = 8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string desktop_name;
  VncSecurity security;
};

// Pieces of the handshake, exposed for their byte-exact rules.
std::expected<std::pair<std::uint32_t, std::uint32_t>, VncError> parse_rfb_version(
    std::span<const std::uint8_t> twelve);
std::expected<std::uint8_t, VncError> choose_security_type(std::span<const std::uint8_t> offered,
                                                           const VncOptions& options);
std::expected<std::uint32_t, VncError> choose_vencrypt_subtype(
    std::span<const std::uint32_t> offered, const VncOptions& options);
// DES of the challenge under the bit-reversed first 8 password bytes (OpenSSL's DES-ECB from
// its legacy provider).
std::expected<std::array<std::uint8_t, 16>, VncError> vnc_auth_response(
    std::string_view password, std::span<const std::uint8_t, 16> challenge);
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> set_pixel_format_message();
std::vector<std::uint8_t> set_encodings_message();
std::vector<std::uint8_t> update_request_message(bool incremental, std::uint16_t width,
                                                 std::uint16_t height);

// Version, security and initialisation exchanges; sets no deadline of its own.
base::Task<std::expected<VncHandshake, VncError>> rfb_handshake(std::unique_ptr<ByteStream> stream,
                                                                VncOptions options);

// What the reader tells the viewer.
struct VncEvent {
  struct CursorShape {
    media::CursorShape shape;
  };
  struct CursorPosition {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
  };
  struct ClipboardText {
    std::string text;
  };
  struct Bell {};
  struct Resized {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Closed {
    std::string reason;
  };
  std::variant<CursorShape, CursorPosition, ClipboardText, Bell, Resized, Closed> value;
};

// A command to the writer.
struct VncInput {
  struct ClipboardText {
    std::string text;
  };
  std::variant<transport::InputEvent, ClipboardText> value;
};

// Width in the upper 32 bits, height in the lower 32 bits.
using SharedSize = std::atomic<std::uint64_t>;
inline std::uint64_t pack_size(std::uint32_t w, std::uint32_t h) {
  return (std::uint64_t{w} << 32) | h;
}

// The next update the writer should ask for: 0 none, 1 incremental, 2 full; only ever raised
// by the reader, taken (and zeroed) by the writer.
struct UpdateRequest {
  explicit UpdateRequest(base::Executor ex) : wake(ex) {}
  std::atomic<std::uint8_t> kind{0};
  base::Notify wake;
  void raise(std::uint8_t wanted);
};

using PictureWatch = base::Watch<std::optional<media::Frame>>;

// Timings of a connection; tests shorten them.
struct VncTimings {
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds picture_interval{16};
  std::chrono::milliseconds closed_send{5000};
};

// A running VNC connection. Dropping it (its closed sender) ends the reader, which stops the
// writer; the event queue is closed when the reader has ended.
struct VncClient {
  std::string desktop_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t version_minor = 8;
  VncSecurity security;
  std::shared_ptr<PictureWatch> pictures;                // newest picture, empty at first
  std::shared_ptr<base::BoundedQueue<VncEvent>> events;  // capacity 32
  std::shared_ptr<base::BoundedQueue<VncInput>> input;   // capacity 256
  base::OneShot<bool>::Sender closed;                    // never sent; released with this
  // Bytes read from the server since the handshake, counted by the reader as they come.
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
};

inline constexpr std::size_t kEventQueueCapacity = 32;
inline constexpr std::size_t kInputQueueCapacity = 256;
inline constexpr std::size_t kReadBufferSize = 65536;

base::Task<std::expected<VncClient, VncError>> connect_vnc_over_stream(
    std::unique_ptr<ByteStream> stream, VncOptions options, VncTimings timings = {});
// Everything after the handshake: opening messages, framebuffer, queues and the two tasks.
base::Task<std::expected<VncClient, VncError>> finish_vnc_connect(VncHandshake handshake,
                                                                  VncTimings timings = {});

// X keysym of a Windows virtual-key code; none for keys without one.
std::optional<std::uint32_t> vnc_keysym(std::uint32_t vk);
// The keysym of the character a key types with Shift held or not, and Caps Lock on or not
// (it turns letters only), on the US layout the page's virtual-key codes are named after:
// "A" for Shift+A, "dollar" for Shift+4. Keys that type no character: vnc_keysym's.
std::optional<std::uint32_t> vnc_typed_keysym(std::uint32_t vk, bool shift, bool caps_lock);

// What the writer keeps across inputs: the pointer, the Shift presses not yet released and the
// Caps Lock state, and the keysym each held key was first pressed with, which its repeats and
// its release send again (servers release by keysym).
struct WriterState {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint8_t buttons = 0;
  // Counted, not one bit per code: two Shift keys may arrive with the same code.
  std::uint32_t shift_presses = 0;
  bool caps_lock = false;
  std::map<std::uint32_t, std::uint32_t> held_keys;  // virtual-key code → keysym
};
// The writer's encoding of one input, given its state; the bytes to send (maybe none).
std::vector<std::uint8_t> encode_vnc_input(const VncInput& input, WriterState& state,
                                           std::uint64_t shared_size);

// The receiving half: reads and decodes the server's messages until the connection ends, the
// closed sender is released, or a decoding error; then stops `writer` and sends Closed.
struct ReaderParts {
  std::shared_ptr<ByteStream> stream;
  Framebuffer framebuffer;
  std::shared_ptr<PictureWatch> pictures;
  std::shared_ptr<base::BoundedQueue<VncEvent>> events;
  std::shared_ptr<UpdateRequest> request;
  std::shared_ptr<SharedSize> size;
  base::OneShot<bool>::Receiver closed;
  base::TaskHandle writer;
  VncTimings timings;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
};
base::Task<void> run_vnc_reader(ReaderParts parts);

// The sending half: update requests when the reader asks, input as it comes.
base::Task<void> run_vnc_writer(std::shared_ptr<ByteStream> stream,
                                std::shared_ptr<base::BoundedQueue<VncInput>> input,
                                std::shared_ptr<UpdateRequest> request,
                                std::shared_ptr<SharedSize> size);

}  // namespace qfh::vnc
