#include "qfh/transport/messages.hpp"

#include <tuple>
#include <type_traits>

namespace qfh::transport {

namespace {

using wire::Reader;
using wire::Writer;
using M = ChannelMessage;

// ---- shared pieces

void put_texts(Writer& w, const std::vector<std::string>& texts) {
  w.count(texts.size());
  for (const auto& t : texts) w.text(t);
}

std::vector<std::string> get_texts(Reader& r) {
  std::vector<std::string> out;
  std::size_t n = r.count();
  wire::reserve_for(out, n, r);
  for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.text());
  return out;
}

void put_addresses(Writer& w, const std::vector<wire::SocketAddress>& addrs) {
  w.count(addrs.size());
  for (const auto& a : addrs) w.socket_address(a);
}

std::vector<wire::SocketAddress> get_addresses(Reader& r) {
  std::vector<wire::SocketAddress> out;
  std::size_t n = r.count();
  wire::reserve_for(out, n, r);
  for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.socket_address());
  return out;
}

void put_permissions(Writer& w, const Permissions& p) {
  w.boolean(p.view_screen);
  w.boolean(p.control_input);
  w.boolean(p.clipboard);
  w.boolean(p.file_transfer);
  w.boolean(p.audio);
  w.boolean(p.remote_reboot);
}

Permissions get_permissions(Reader& r) {
  Permissions p;
  p.view_screen = r.boolean();
  p.control_input = r.boolean();
  p.clipboard = r.boolean();
  p.file_transfer = r.boolean();
  p.audio = r.boolean();
  p.remote_reboot = r.boolean();
  return p;
}

void put_input(Writer& w, const InputEvent& e) {
  w.variant(static_cast<std::uint32_t>(e.value.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, InputEvent::MouseMove> ||
                      std::is_same_v<T, InputEvent::Wheel>) {
          w.i32(v.x);
          w.i32(v.y);
        } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
          w.variant(static_cast<std::uint32_t>(v.button));
          w.boolean(v.pressed);
        } else {
          w.u32(v.vk);
          w.boolean(v.pressed);
        }
      },
      e.value);
}

InputEvent get_input(Reader& r) {
  switch (r.variant(4)) {
    case 0: {
      InputEvent::MouseMove m;
      m.x = r.i32();
      m.y = r.i32();
      return m;
    }
    case 1: {
      InputEvent::MouseButton b;
      b.button = static_cast<InputEvent::Button>(r.variant(3));
      b.pressed = r.boolean();
      return b;
    }
    case 2: {
      InputEvent::Wheel m;
      m.x = r.i32();
      m.y = r.i32();
      return m;
    }
    default: {
      InputEvent::Key k;
      k.vk = r.u32();
      k.pressed = r.boolean();
      return k;
    }
  }
}

void put_entries(Writer& w, const std::vector<FolderEntry>& entries) {
  w.count(entries.size());
  for (const auto& e : entries) {
    w.text(e.name);
    w.boolean(e.is_dir);
    w.u64(e.size);
    w.u64(e.modified);
  }
}

std::vector<FolderEntry> get_entries(Reader& r) {
  std::vector<FolderEntry> out;
  std::size_t n = r.count();
  wire::reserve_for(out, n, r);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    FolderEntry e;
    e.name = r.text();
    e.is_dir = r.boolean();
    e.size = r.u64();
    e.modified = r.u64();
    out.push_back(std::move(e));
  }
  return out;
}

// ---- one writer and one reader per field kind; the kind is the member's type

void put_field(Writer& w, std::uint16_t v) { w.u16(v); }
void put_field(Writer& w, std::uint32_t v) { w.u32(v); }
void put_field(Writer& w, std::int32_t v) { w.i32(v); }
void put_field(Writer& w, std::uint64_t v) { w.u64(v); }
void put_field(Writer& w, bool v) { w.boolean(v); }
void put_field(Writer& w, const std::string& v) { w.text(v); }
void put_field(Writer& w, const qfh::base::Bytes& v) { w.byte_string(v); }
template <std::size_t N>
void put_field(Writer& w, const std::array<std::uint8_t, N>& v) {
  w.raw(v);
}
void put_field(Writer& w, const DeviceId& v) { w.raw(v.bytes); }
void put_field(Writer& w, const std::vector<std::string>& v) { put_texts(w, v); }
void put_field(Writer& w, const std::vector<wire::SocketAddress>& v) { put_addresses(w, v); }
void put_field(Writer& w, const std::vector<FolderEntry>& v) { put_entries(w, v); }
void put_field(Writer& w, const Permissions& v) { put_permissions(w, v); }
void put_field(Writer& w, const std::optional<Permissions>& v) {
  w.option(v.has_value());
  if (v) put_permissions(w, *v);
}
void put_field(Writer& w, const InputEvent& v) { put_input(w, v); }
void put_field(Writer& w, VideoCodec v) { w.variant(static_cast<std::uint32_t>(v)); }

void get_field(Reader& r, std::uint16_t& v) { v = r.u16(); }
void get_field(Reader& r, std::uint32_t& v) { v = r.u32(); }
void get_field(Reader& r, std::int32_t& v) { v = r.i32(); }
void get_field(Reader& r, std::uint64_t& v) { v = r.u64(); }
void get_field(Reader& r, bool& v) { v = r.boolean(); }
void get_field(Reader& r, std::string& v) { v = r.text(); }
void get_field(Reader& r, qfh::base::Bytes& v) { v = r.byte_string(); }
template <std::size_t N>
void get_field(Reader& r, std::array<std::uint8_t, N>& v) {
  v = r.array<N>();
}
void get_field(Reader& r, DeviceId& v) { v.bytes = r.array<16>(); }
void get_field(Reader& r, std::vector<std::string>& v) { v = get_texts(r); }
void get_field(Reader& r, std::vector<wire::SocketAddress>& v) { v = get_addresses(r); }
void get_field(Reader& r, std::vector<FolderEntry>& v) { v = get_entries(r); }
void get_field(Reader& r, Permissions& v) { v = get_permissions(r); }
void get_field(Reader& r, std::optional<Permissions>& v) {
  if (r.option()) v = get_permissions(r);
}
void get_field(Reader& r, InputEvent& v) { v = get_input(r); }
void get_field(Reader& r, VideoCodec& v) { v = static_cast<VideoCodec>(r.variant(2)); }

// ---- the message table: each message's fields in wire order; a new message is one line

// clang-format off
constexpr auto fields(std::type_identity<M::ConsentRequest>) { using T = M::ConsentRequest; return std::tuple{&T::device, &T::requested}; }
constexpr auto fields(std::type_identity<M::ConsentResult>) { using T = M::ConsentResult; return std::tuple{&T::granted}; }
constexpr auto fields(std::type_identity<M::Input>) { using T = M::Input; return std::tuple{&T::event}; }
constexpr auto fields(std::type_identity<M::FileOffer>) { using T = M::FileOffer; return std::tuple{&T::id, &T::name, &T::size, &T::folders, &T::key}; }
constexpr auto fields(std::type_identity<M::FileAnswer>) { using T = M::FileAnswer; return std::tuple{&T::id, &T::accepted, &T::reason, &T::resume_offset, &T::held_digest}; }
constexpr auto fields(std::type_identity<M::FileEnd>) { using T = M::FileEnd; return std::tuple{&T::id, &T::digest}; }
constexpr auto fields(std::type_identity<M::FileCancel>) { using T = M::FileCancel; return std::tuple{&T::id}; }
constexpr auto fields(std::type_identity<M::FileResult>) { using T = M::FileResult; return std::tuple{&T::id, &T::ok, &T::detail}; }
constexpr auto fields(std::type_identity<M::Keepalive>) { return std::tuple{}; }
constexpr auto fields(std::type_identity<M::Bye>) { using T = M::Bye; return std::tuple{&T::reason}; }
constexpr auto fields(std::type_identity<M::CursorPosition>) { using T = M::CursorPosition; return std::tuple{&T::x, &T::y, &T::visible}; }
constexpr auto fields(std::type_identity<M::CursorImage>) { using T = M::CursorImage; return std::tuple{&T::width, &T::height, &T::hot_x, &T::hot_y, &T::image}; }
constexpr auto fields(std::type_identity<M::WebRtcOffer>) { using T = M::WebRtcOffer; return std::tuple{&T::sdp}; }
constexpr auto fields(std::type_identity<M::WebRtcAnswer>) { using T = M::WebRtcAnswer; return std::tuple{&T::sdp}; }
constexpr auto fields(std::type_identity<M::WebRtcCandidate>) { using T = M::WebRtcCandidate; return std::tuple{&T::candidate, &T::mid}; }
constexpr auto fields(std::type_identity<M::WebRtcState>) { using T = M::WebRtcState; return std::tuple{&T::active}; }
constexpr auto fields(std::type_identity<M::RecordingState>) { using T = M::RecordingState; return std::tuple{&T::active}; }
constexpr auto fields(std::type_identity<M::ListFolder>) { using T = M::ListFolder; return std::tuple{&T::request_id, &T::path}; }
constexpr auto fields(std::type_identity<M::FolderListing>) { using T = M::FolderListing; return std::tuple{&T::request_id, &T::entries, &T::error, &T::more}; }
constexpr auto fields(std::type_identity<M::FetchPath>) { using T = M::FetchPath; return std::tuple{&T::request_id, &T::path}; }
constexpr auto fields(std::type_identity<M::KeyframeRequest>) { return std::tuple{}; }
constexpr auto fields(std::type_identity<M::ViewSize>) { using T = M::ViewSize; return std::tuple{&T::width, &T::height}; }
constexpr auto fields(std::type_identity<M::CodecChoice>) { using T = M::CodecChoice; return std::tuple{&T::codec}; }
constexpr auto fields(std::type_identity<M::Chat>) { using T = M::Chat; return std::tuple{&T::message_id, &T::text}; }
constexpr auto fields(std::type_identity<M::ChatAck>) { using T = M::ChatAck; return std::tuple{&T::message_id}; }
constexpr auto fields(std::type_identity<M::P2pOffer>) { using T = M::P2pOffer; return std::tuple{&T::candidates, &T::check_id, &T::cert_digest}; }
constexpr auto fields(std::type_identity<M::P2pAnswer>) { using T = M::P2pAnswer; return std::tuple{&T::candidates, &T::check_id, &T::cert_digest}; }
constexpr auto fields(std::type_identity<M::Ping>) { using T = M::Ping; return std::tuple{&T::sequence}; }
constexpr auto fields(std::type_identity<M::Pong>) { using T = M::Pong; return std::tuple{&T::sequence}; }
constexpr auto fields(std::type_identity<M::HostReport>) { using T = M::HostReport; return std::tuple{&T::captured_fps, &T::encoded_fps, &T::skipped_fps, &T::encode_us, &T::kbps_out}; }
constexpr auto fields(std::type_identity<M::FileOfferInto>) { using T = M::FileOfferInto; return std::tuple{&T::id, &T::name, &T::size, &T::folders, &T::key, &T::into}; }
constexpr auto fields(std::type_identity<M::PasswordLoginStart>) { using T = M::PasswordLoginStart; return std::tuple{&T::message}; }
constexpr auto fields(std::type_identity<M::PasswordLoginResponse>) { using T = M::PasswordLoginResponse; return std::tuple{&T::message, &T::lockout_seconds}; }
constexpr auto fields(std::type_identity<M::PasswordLoginFinish>) { using T = M::PasswordLoginFinish; return std::tuple{&T::message}; }
constexpr auto fields(std::type_identity<M::LockScreenHost>) { return std::tuple{}; }
// clang-format on

// Fields are written and read left to right, in the table's order.
template <typename T>
void put(Writer& w, const T& m) {
  std::apply([&](auto... member) { (put_field(w, m.*member), ...); },
             fields(std::type_identity<T>{}));
}
template <typename T>
void get(Reader& r, T& m) {
  std::apply([&](auto... member) { (get_field(r, m.*member), ...); },
             fields(std::type_identity<T>{}));
}

// Hello's feature codes are a list of variants, not a byte string.
void put(Writer& w, const M::Hello& m) {
  w.u16(m.major);
  w.u16(m.minor);
  w.raw(m.id.bytes);
  w.count(m.features.size());
  for (auto f : m.features) w.variant(f);
}
void get(Reader& r, M::Hello& m) {
  m.major = r.u16();
  m.minor = r.u16();
  m.id.bytes = r.array<16>();
  std::size_t n = r.count();
  wire::reserve_for(m.features, n, r);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    m.features.push_back(static_cast<std::uint8_t>(r.variant(5)));
  }
}

// Wire index -> position in the variant; -1 for the unused index 17.
constexpr int kPositionOf[M::kIndexCount] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                             13, 14, 15, 16, -1, 17, 18, 19, 20, 21, 22, 23, 24,
                                             25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

template <std::size_t I>
ChannelMessage read_as(Reader& r) {
  std::variant_alternative_t<I, M::Variant> m{};
  get(r, m);
  return m;
}

template <std::size_t... I>
ChannelMessage read_at(std::size_t position, Reader& r, std::index_sequence<I...>) {
  using Fn = ChannelMessage (*)(Reader&);
  static constexpr Fn table[] = {&read_as<I>...};
  return table[position](r);
}

constexpr std::string_view kNames[] = {"Hello",
                                       "ConsentRequest",
                                       "ConsentResult",
                                       "Input",
                                       "FileOffer",
                                       "FileAnswer",
                                       "FileEnd",
                                       "FileCancel",
                                       "FileResult",
                                       "Keepalive",
                                       "Bye",
                                       "CursorPosition",
                                       "CursorImage",
                                       "WebRtcOffer",
                                       "WebRtcAnswer",
                                       "WebRtcCandidate",
                                       "WebRtcState",
                                       "RecordingState",
                                       "ListFolder",
                                       "FolderListing",
                                       "FetchPath",
                                       "KeyframeRequest",
                                       "ViewSize",
                                       "CodecChoice",
                                       "Chat",
                                       "ChatAck",
                                       "P2pOffer",
                                       "P2pAnswer",
                                       "Ping",
                                       "Pong",
                                       "HostReport",
                                       "FileOfferInto",
                                       "PasswordLoginStart",
                                       "PasswordLoginResponse",
                                       "PasswordLoginFinish",
                                       "LockScreenHost"};
static_assert(std::size(kNames) == std::variant_size_v<M::Variant>);

}  // namespace

std::uint32_t ChannelMessage::index() const {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kIndex; }, value);
}

std::string_view message_name(const ChannelMessage& message) {
  return kNames[message.value.index()];
}

void encode_channel_message(const ChannelMessage& message, qfh::base::Bytes& out) {
  Writer w(out);
  std::visit(
      [&](const auto& m) {
        w.variant(std::decay_t<decltype(m)>::kIndex);
        put(w, m);
      },
      message.value);
}

ChannelMessage decode_channel_message(Reader& r) {
  std::uint32_t index = r.variant(M::kIndexCount);
  if (!r.ok()) return {};
  int position = kPositionOf[index];
  if (position < 0) {
    r.fail(wire::kDecodeFailed);
    return {};
  }
  return read_at(static_cast<std::size_t>(position), r,
                 std::make_index_sequence<std::variant_size_v<M::Variant>>{});
}

void encode_payload(const ChannelPayload& payload, qfh::base::Bytes& out) {
  if (const auto* message = std::get_if<ChannelMessage>(&payload.value)) {
    out.push_back(0x00);
    encode_channel_message(*message, out);
    return;
  }
  const auto& chunk = std::get<Chunk>(payload.value);
  encode_chunk_payload(chunk.kind, chunk.id, chunk.index, chunk.last, chunk.data, out);
}

void encode_chunk_payload(ChunkKind kind, std::uint32_t id, std::uint16_t index, bool last,
                          qfh::base::ByteView data, qfh::base::Bytes& out) {
  Writer w(out);
  w.variant(1);
  w.variant(static_cast<std::uint32_t>(kind));
  w.u32(id);
  w.u16(index);
  w.boolean(last);
  w.byte_string(data);
}

std::expected<ChannelPayload, TransportError> decode_payload(qfh::base::ByteView plaintext) {
  Reader r(plaintext);
  ChannelPayload out;
  if (r.variant(2) == 0) {
    if (r.ok()) out = decode_channel_message(r);
  } else {
    Chunk c;
    c.kind = static_cast<ChunkKind>(r.variant(4));
    c.id = r.u32();
    c.index = r.u16();
    c.last = r.boolean();
    c.data = r.byte_string();
    out = std::move(c);
  }
  if (r.ok() && r.remaining() > 0) r.fail(wire::counted_trailing_text(r.remaining()));
  if (!r.ok())
    return std::unexpected(TransportError::protocol(FramingError::serialization(r.fault())));
  return out;
}

}  // namespace qfh::transport
