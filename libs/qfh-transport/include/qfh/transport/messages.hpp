// The channel message set between controller and host, and what one sealed frame carries.
//
//   ChannelMessage       37 indices (17 unused): ChannelMessage::Hello, ::ConsentRequest, ...
//                        ::LockScreenHost; each variant struct has kIndex (its wire index).
//                        Build one as `ChannelMessage m = ChannelMessage::Ping{300};`,
//                        read one with std::get_if<ChannelMessage::Ping>(&m.value).
//   Chunk                kind, id, index, last, data (at most kChunkMaxData bytes)
//   ChannelPayload       a ChannelMessage or a Chunk
//   InputEvent, FolderEntry, HostReport (= ChannelMessage::HostReport), VideoCodec, ChunkKind
//   kProtocolMajor.kProtocolMinor  the version this system speaks (1.10); Hello::current(id)
//
//   encode_channel_message(msg, buf)   appends index and fields
//   decode_channel_message(reader)     reads one message; faults stay in the reader
//   encode_payload(payload, buf)       appends 0x00 + message, or 0x01 + chunk fields
//   encode_chunk_payload(kind, id, index, last, data, buf)  the chunk form from lent data
//   decode_payload(plaintext)          -> ChannelPayload, or TransportError::Protocol(
//                                         FramingError::Serialization(fault text)); refuses
//                                         leftover bytes with "{n} trailing byte(s) after message"
//   message_name(msg)                  variant name for log lines
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/ids.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::transport {

inline constexpr std::uint16_t kProtocolMajor = 1;
inline constexpr std::uint16_t kProtocolMinor = 10;

// Senders cut screen units and file data into chunks of at most this many data bytes; a chunk
// then needs at most kChunkMaxOverhead more bytes of payload encoding.
inline constexpr std::size_t kChunkMaxData = 60000;
inline constexpr std::size_t kChunkMaxOverhead = 14;

using Digest32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// The variants of InputEvent (also reachable as InputEvent::MouseMove, ...).
namespace input {
enum class Button : std::uint8_t { Left = 0, Right = 1, Middle = 2 };
struct MouseMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
  Button button = Button::Left;
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};
struct Wheel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  std::uint32_t vk = 0;  // Windows virtual-key code
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
}  // namespace input

struct InputEvent {
  using Button = input::Button;
  using MouseMove = input::MouseMove;
  using MouseButton = input::MouseButton;
  using Wheel = input::Wheel;
  using Key = input::Key;
  using Variant = std::variant<MouseMove, MouseButton, Wheel, Key>;

  Variant value;

  InputEvent() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T>
  InputEvent(T v) : value(std::move(v)) {}
  bool operator==(const InputEvent&) const = default;
};

struct FolderEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;      // bytes; 0 for a folder
  std::uint64_t modified = 0;  // seconds since 1970-01-01 UTC; 0 for earlier times
  bool operator==(const FolderEntry&) const = default;
};

enum class VideoCodec : std::uint8_t { H264 = 0, Qfhc = 1 };

// The variants of ChannelMessage, one struct per wire index (also ChannelMessage::Hello, ...).
namespace msg {
struct Hello {
  static constexpr std::uint32_t kIndex = 0;
  std::uint16_t major = kProtocolMajor;
  std::uint16_t minor = kProtocolMinor;
  DeviceId id;
  std::vector<std::uint8_t> features;  // feature codes 0..4; only 0 is sent, none is acted on

  // This system's own Hello: version 1.10 with the single feature code 0.
  static Hello current(const DeviceId& id) {
    return Hello{kProtocolMajor, kProtocolMinor, id, {0}};
  }
  bool at_least(std::uint16_t maj, std::uint16_t min) const {
    return major > maj || (major == maj && minor >= min);
  }
  bool operator==(const Hello&) const = default;
};
struct ConsentRequest {
  static constexpr std::uint32_t kIndex = 1;
  DeviceId device;
  Permissions requested;
  bool operator==(const ConsentRequest&) const = default;
};
struct ConsentResult {
  static constexpr std::uint32_t kIndex = 2;
  std::optional<Permissions> granted;  // none: the host declined
  bool operator==(const ConsentResult&) const = default;
};
struct Input {
  static constexpr std::uint32_t kIndex = 3;
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct FileOffer {
  static constexpr std::uint32_t kIndex = 4;
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::vector<std::string> folders;
  Id16 key{};
  bool operator==(const FileOffer&) const = default;
};
struct FileAnswer {
  static constexpr std::uint32_t kIndex = 5;
  std::uint32_t id = 0;
  bool accepted = false;
  std::string reason;
  std::uint64_t resume_offset = 0;
  Digest32 held_digest{};
  bool operator==(const FileAnswer&) const = default;
};
struct FileEnd {
  static constexpr std::uint32_t kIndex = 6;
  std::uint32_t id = 0;
  Digest32 digest{};
  bool operator==(const FileEnd&) const = default;
};
struct FileCancel {
  static constexpr std::uint32_t kIndex = 7;
  std::uint32_t id = 0;
  bool operator==(const FileCancel&) const = default;
};
struct FileResult {
  static constexpr std::uint32_t kIndex = 8;
  std::uint32_t id = 0;
  bool ok = false;
  std::string detail;
  bool operator==(const FileResult&) const = default;
};
struct Keepalive {
  static constexpr std::uint32_t kIndex = 9;
  bool operator==(const Keepalive&) const = default;
};
struct Bye {
  static constexpr std::uint32_t kIndex = 10;
  std::string reason;
  bool operator==(const Bye&) const = default;
};
struct CursorPosition {
  static constexpr std::uint32_t kIndex = 11;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};
struct CursorImage {
  static constexpr std::uint32_t kIndex = 12;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  qfh::base::Bytes image;  // RGBA pixels compressed with raw deflate
  bool operator==(const CursorImage&) const = default;
};
struct WebRtcOffer {
  static constexpr std::uint32_t kIndex = 13;
  std::string sdp;
  bool operator==(const WebRtcOffer&) const = default;
};
struct WebRtcAnswer {
  static constexpr std::uint32_t kIndex = 14;
  std::string sdp;
  bool operator==(const WebRtcAnswer&) const = default;
};
struct WebRtcCandidate {
  static constexpr std::uint32_t kIndex = 15;
  std::string candidate;
  std::string mid;
  bool operator==(const WebRtcCandidate&) const = default;
};
struct WebRtcState {
  static constexpr std::uint32_t kIndex = 16;
  bool active = false;
  bool operator==(const WebRtcState&) const = default;
};
// Index 17 is not used by any message.
struct RecordingState {
  static constexpr std::uint32_t kIndex = 18;
  bool active = false;
  bool operator==(const RecordingState&) const = default;
};
struct ListFolder {
  static constexpr std::uint32_t kIndex = 19;
  std::uint32_t request_id = 0;
  std::vector<std::string> path;
  bool operator==(const ListFolder&) const = default;
};
struct FolderListing {
  static constexpr std::uint32_t kIndex = 20;
  std::uint32_t request_id = 0;
  std::vector<FolderEntry> entries;
  std::string error;
  bool more = false;
  bool operator==(const FolderListing&) const = default;
};
struct FetchPath {
  static constexpr std::uint32_t kIndex = 21;
  std::uint32_t request_id = 0;
  std::vector<std::string> path;
  bool operator==(const FetchPath&) const = default;
};
struct KeyframeRequest {
  static constexpr std::uint32_t kIndex = 22;
  bool operator==(const KeyframeRequest&) const = default;
};
struct ViewSize {
  static constexpr std::uint32_t kIndex = 23;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ViewSize&) const = default;
};
struct CodecChoice {
  static constexpr std::uint32_t kIndex = 24;
  VideoCodec codec = VideoCodec::H264;
  bool operator==(const CodecChoice&) const = default;
};
struct Chat {
  static constexpr std::uint32_t kIndex = 25;
  std::uint32_t message_id = 0;
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct ChatAck {
  static constexpr std::uint32_t kIndex = 26;
  std::uint32_t message_id = 0;
  bool operator==(const ChatAck&) const = default;
};
struct P2pOffer {
  static constexpr std::uint32_t kIndex = 27;
  std::vector<wire::SocketAddress> candidates;
  Id16 check_id{};
  Digest32 cert_digest{};
  bool operator==(const P2pOffer&) const = default;
};
struct P2pAnswer {
  static constexpr std::uint32_t kIndex = 28;
  std::vector<wire::SocketAddress> candidates;
  Id16 check_id{};
  Digest32 cert_digest{};
  bool operator==(const P2pAnswer&) const = default;
};
struct Ping {
  static constexpr std::uint32_t kIndex = 29;
  std::uint32_t sequence = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  static constexpr std::uint32_t kIndex = 30;
  std::uint32_t sequence = 0;
  bool operator==(const Pong&) const = default;
};
// The host's counters for the last second: frames captured, encoded and skipped (each capped
// at 65535), encode time per encoded frame in microseconds, outgoing bytes / 125.
struct HostReport {
  static constexpr std::uint32_t kIndex = 31;
  std::uint16_t captured_fps = 0;
  std::uint16_t encoded_fps = 0;
  std::uint16_t skipped_fps = 0;
  std::uint32_t encode_us = 0;
  std::uint32_t kbps_out = 0;
  bool operator==(const HostReport&) const = default;
};
struct FileOfferInto {
  static constexpr std::uint32_t kIndex = 32;
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::vector<std::string> folders;
  Id16 key{};
  std::vector<std::string> into;
  bool operator==(const FileOfferInto&) const = default;
};
struct PasswordLoginStart {
  static constexpr std::uint32_t kIndex = 33;
  qfh::base::Bytes message;
  bool operator==(const PasswordLoginStart&) const = default;
};
struct PasswordLoginResponse {
  static constexpr std::uint32_t kIndex = 34;
  qfh::base::Bytes message;
  std::uint32_t lockout_seconds = 0;
  bool operator==(const PasswordLoginResponse&) const = default;
};
struct PasswordLoginFinish {
  static constexpr std::uint32_t kIndex = 35;
  qfh::base::Bytes message;
  bool operator==(const PasswordLoginFinish&) const = default;
};
struct LockScreenHost {
  static constexpr std::uint32_t kIndex = 36;
  bool operator==(const LockScreenHost&) const = default;
};

}  // namespace msg

struct ChannelMessage {
  using Hello = msg::Hello;
  using ConsentRequest = msg::ConsentRequest;
  using ConsentResult = msg::ConsentResult;
  using Input = msg::Input;
  using FileOffer = msg::FileOffer;
  using FileAnswer = msg::FileAnswer;
  using FileEnd = msg::FileEnd;
  using FileCancel = msg::FileCancel;
  using FileResult = msg::FileResult;
  using Keepalive = msg::Keepalive;
  using Bye = msg::Bye;
  using CursorPosition = msg::CursorPosition;
  using CursorImage = msg::CursorImage;
  using WebRtcOffer = msg::WebRtcOffer;
  using WebRtcAnswer = msg::WebRtcAnswer;
  using WebRtcCandidate = msg::WebRtcCandidate;
  using WebRtcState = msg::WebRtcState;
  using RecordingState = msg::RecordingState;
  using ListFolder = msg::ListFolder;
  using FolderListing = msg::FolderListing;
  using FetchPath = msg::FetchPath;
  using KeyframeRequest = msg::KeyframeRequest;
  using ViewSize = msg::ViewSize;
  using CodecChoice = msg::CodecChoice;
  using Chat = msg::Chat;
  using ChatAck = msg::ChatAck;
  using P2pOffer = msg::P2pOffer;
  using P2pAnswer = msg::P2pAnswer;
  using Ping = msg::Ping;
  using Pong = msg::Pong;
  using HostReport = msg::HostReport;
  using FileOfferInto = msg::FileOfferInto;
  using PasswordLoginStart = msg::PasswordLoginStart;
  using PasswordLoginResponse = msg::PasswordLoginResponse;
  using PasswordLoginFinish = msg::PasswordLoginFinish;
  using LockScreenHost = msg::LockScreenHost;

  using Variant =
      std::variant<Hello, ConsentRequest, ConsentResult, Input, FileOffer, FileAnswer, FileEnd,
                   FileCancel, FileResult, Keepalive, Bye, CursorPosition, CursorImage, WebRtcOffer,
                   WebRtcAnswer, WebRtcCandidate, WebRtcState, RecordingState, ListFolder,
                   FolderListing, FetchPath, KeyframeRequest, ViewSize, CodecChoice, Chat, ChatAck,
                   P2pOffer, P2pAnswer, Ping, Pong, HostReport, FileOfferInto, PasswordLoginStart,
                   PasswordLoginResponse, PasswordLoginFinish, LockScreenHost>;
  static constexpr std::uint32_t kIndexCount = 37;

  Variant value;

  ChannelMessage() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T>
  ChannelMessage(T v) : value(std::move(v)) {}
  bool operator==(const ChannelMessage&) const = default;

  std::uint32_t index() const;  // the wire index
};

using HostReport = ChannelMessage::HostReport;

enum class ChunkKind : std::uint8_t { DeflateFrame = 0, FileData = 1, H264Unit = 2, QfhcUnit = 3 };

struct Chunk {
  ChunkKind kind = ChunkKind::DeflateFrame;
  std::uint32_t id = 0;     // frame id, or transfer id for FileData
  std::uint16_t index = 0;  // piece number within the unit, from 0
  bool last = false;
  qfh::base::Bytes data;  // at most kChunkMaxData bytes from our senders
  bool operator==(const Chunk&) const = default;
};

struct ChannelPayload {
  using Variant = std::variant<ChannelMessage, Chunk>;
  Variant value;

  ChannelPayload() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T>
  ChannelPayload(T v) : value(std::move(v)) {}
  bool operator==(const ChannelPayload&) const = default;
};

void encode_channel_message(const ChannelMessage& message, qfh::base::Bytes& out);
ChannelMessage decode_channel_message(wire::Reader& reader);

void encode_payload(const ChannelPayload& payload, qfh::base::Bytes& out);
// The chunk form of encode_payload with the data lent by the caller: no Chunk is built.
void encode_chunk_payload(ChunkKind kind, std::uint32_t id, std::uint16_t index, bool last,
                          qfh::base::ByteView data, qfh::base::Bytes& out);
std::expected<ChannelPayload, TransportError> decode_payload(qfh::base::ByteView plaintext);

std::string_view message_name(const ChannelMessage& message);

}  // namespace qfh::transport
