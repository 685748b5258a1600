#include "qfh/transport/messages.hpp"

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
        if constexpr (std::is_same_v<T, InputEvent::MouseMove> || std::is_same_v<T, InputEvent::Wheel>) {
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

// ---- per-message fields: put(w, msg) writes them, get(r, msg) reads them in the same order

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

void put(Writer& w, const M::ConsentRequest& m) {
  w.raw(m.device.bytes);
  put_permissions(w, m.requested);
}
void get(Reader& r, M::ConsentRequest& m) {
  m.device.bytes = r.array<16>();
  m.requested = get_permissions(r);
}

void put(Writer& w, const M::ConsentResult& m) {
  w.option(m.granted.has_value());
  if (m.granted) put_permissions(w, *m.granted);
}
void get(Reader& r, M::ConsentResult& m) {
  if (r.option()) m.granted = get_permissions(r);
}

void put(Writer& w, const M::Input& m) { put_input(w, m.event); }
void get(Reader& r, M::Input& m) { m.event = get_input(r); }

void put(Writer& w, const M::FileOffer& m) {
  w.u32(m.id);
  w.text(m.name);
  w.u64(m.size);
  put_texts(w, m.folders);
  w.raw(m.key);
}
void get(Reader& r, M::FileOffer& m) {
  m.id = r.u32();
  m.name = r.text();
  m.size = r.u64();
  m.folders = get_texts(r);
  m.key = r.array<16>();
}

void put(Writer& w, const M::FileAnswer& m) {
  w.u32(m.id);
  w.boolean(m.accepted);
  w.text(m.reason);
  w.u64(m.resume_offset);
  w.raw(m.held_digest);
}
void get(Reader& r, M::FileAnswer& m) {
  m.id = r.u32();
  m.accepted = r.boolean();
  m.reason = r.text();
  m.resume_offset = r.u64();
  m.held_digest = r.array<32>();
}

void put(Writer& w, const M::FileEnd& m) {
  w.u32(m.id);
  w.raw(m.digest);
}
void get(Reader& r, M::FileEnd& m) {
  m.id = r.u32();
  m.digest = r.array<32>();
}

void put(Writer& w, const M::FileCancel& m) { w.u32(m.id); }
void get(Reader& r, M::FileCancel& m) { m.id = r.u32(); }

void put(Writer& w, const M::FileResult& m) {
  w.u32(m.id);
  w.boolean(m.ok);
  w.text(m.detail);
}
void get(Reader& r, M::FileResult& m) {
  m.id = r.u32();
  m.ok = r.boolean();
  m.detail = r.text();
}

void put(Writer&, const M::Keepalive&) {}
void get(Reader&, M::Keepalive&) {}

void put(Writer& w, const M::Bye& m) { w.text(m.reason); }
void get(Reader& r, M::Bye& m) { m.reason = r.text(); }

void put(Writer& w, const M::CursorPosition& m) {
  w.i32(m.x);
  w.i32(m.y);
  w.boolean(m.visible);
}
void get(Reader& r, M::CursorPosition& m) {
  m.x = r.i32();
  m.y = r.i32();
  m.visible = r.boolean();
}

void put(Writer& w, const M::CursorImage& m) {
  w.u16(m.width);
  w.u16(m.height);
  w.u16(m.hot_x);
  w.u16(m.hot_y);
  w.byte_string(m.image);
}
void get(Reader& r, M::CursorImage& m) {
  m.width = r.u16();
  m.height = r.u16();
  m.hot_x = r.u16();
  m.hot_y = r.u16();
  m.image = r.byte_string();
}

void put(Writer& w, const M::WebRtcOffer& m) { w.text(m.sdp); }
void get(Reader& r, M::WebRtcOffer& m) { m.sdp = r.text(); }

void put(Writer& w, const M::WebRtcAnswer& m) { w.text(m.sdp); }
void get(Reader& r, M::WebRtcAnswer& m) { m.sdp = r.text(); }

void put(Writer& w, const M::WebRtcCandidate& m) {
  w.text(m.candidate);
  w.text(m.mid);
}
void get(Reader& r, M::WebRtcCandidate& m) {
  m.candidate = r.text();
  m.mid = r.text();
}

void put(Writer& w, const M::WebRtcState& m) { w.boolean(m.active); }
void get(Reader& r, M::WebRtcState& m) { m.active = r.boolean(); }

void put(Writer& w, const M::RecordingState& m) { w.boolean(m.active); }
void get(Reader& r, M::RecordingState& m) { m.active = r.boolean(); }

void put(Writer& w, const M::ListFolder& m) {
  w.u32(m.request_id);
  put_texts(w, m.path);
}
void get(Reader& r, M::ListFolder& m) {
  m.request_id = r.u32();
  m.path = get_texts(r);
}

void put(Writer& w, const M::FolderListing& m) {
  w.u32(m.request_id);
  w.count(m.entries.size());
  for (const auto& e : m.entries) {
    w.text(e.name);
    w.boolean(e.is_dir);
    w.u64(e.size);
    w.u64(e.modified);
  }
  w.text(m.error);
  w.boolean(m.more);
}
void get(Reader& r, M::FolderListing& m) {
  m.request_id = r.u32();
  std::size_t n = r.count();
  wire::reserve_for(m.entries, n, r);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    FolderEntry e;
    e.name = r.text();
    e.is_dir = r.boolean();
    e.size = r.u64();
    e.modified = r.u64();
    m.entries.push_back(std::move(e));
  }
  m.error = r.text();
  m.more = r.boolean();
}

void put(Writer& w, const M::FetchPath& m) {
  w.u32(m.request_id);
  put_texts(w, m.path);
}
void get(Reader& r, M::FetchPath& m) {
  m.request_id = r.u32();
  m.path = get_texts(r);
}

void put(Writer&, const M::KeyframeRequest&) {}
void get(Reader&, M::KeyframeRequest&) {}

void put(Writer& w, const M::ViewSize& m) {
  w.u32(m.width);
  w.u32(m.height);
}
void get(Reader& r, M::ViewSize& m) {
  m.width = r.u32();
  m.height = r.u32();
}

void put(Writer& w, const M::CodecChoice& m) { w.variant(static_cast<std::uint32_t>(m.codec)); }
void get(Reader& r, M::CodecChoice& m) { m.codec = static_cast<VideoCodec>(r.variant(2)); }

void put(Writer& w, const M::Chat& m) {
  w.u32(m.message_id);
  w.text(m.text);
}
void get(Reader& r, M::Chat& m) {
  m.message_id = r.u32();
  m.text = r.text();
}

void put(Writer& w, const M::ChatAck& m) { w.u32(m.message_id); }
void get(Reader& r, M::ChatAck& m) { m.message_id = r.u32(); }

template <typename P>
void put_p2p(Writer& w, const P& m) {
  put_addresses(w, m.candidates);
  w.raw(m.check_id);
  w.raw(m.cert_digest);
}
template <typename P>
void get_p2p(Reader& r, P& m) {
  m.candidates = get_addresses(r);
  m.check_id = r.array<16>();
  m.cert_digest = r.array<32>();
}
void put(Writer& w, const M::P2pOffer& m) { put_p2p(w, m); }
void get(Reader& r, M::P2pOffer& m) { get_p2p(r, m); }
void put(Writer& w, const M::P2pAnswer& m) { put_p2p(w, m); }
void get(Reader& r, M::P2pAnswer& m) { get_p2p(r, m); }

void put(Writer& w, const M::Ping& m) { w.u32(m.sequence); }
void get(Reader& r, M::Ping& m) { m.sequence = r.u32(); }
void put(Writer& w, const M::Pong& m) { w.u32(m.sequence); }
void get(Reader& r, M::Pong& m) { m.sequence = r.u32(); }

void put(Writer& w, const M::HostReport& m) {
  w.u16(m.captured_fps);
  w.u16(m.encoded_fps);
  w.u16(m.skipped_fps);
  w.u32(m.encode_us);
  w.u32(m.kbps_out);
}
void get(Reader& r, M::HostReport& m) {
  m.captured_fps = r.u16();
  m.encoded_fps = r.u16();
  m.skipped_fps = r.u16();
  m.encode_us = r.u32();
  m.kbps_out = r.u32();
}

void put(Writer& w, const M::FileOfferInto& m) {
  w.u32(m.id);
  w.text(m.name);
  w.u64(m.size);
  put_texts(w, m.folders);
  w.raw(m.key);
  put_texts(w, m.into);
}
void get(Reader& r, M::FileOfferInto& m) {
  m.id = r.u32();
  m.name = r.text();
  m.size = r.u64();
  m.folders = get_texts(r);
  m.key = r.array<16>();
  m.into = get_texts(r);
}

void put(Writer& w, const M::PasswordLoginStart& m) { w.byte_string(m.message); }
void get(Reader& r, M::PasswordLoginStart& m) { m.message = r.byte_string(); }

void put(Writer& w, const M::PasswordLoginResponse& m) {
  w.byte_string(m.message);
  w.u32(m.lockout_seconds);
}
void get(Reader& r, M::PasswordLoginResponse& m) {
  m.message = r.byte_string();
  m.lockout_seconds = r.u32();
}

void put(Writer& w, const M::PasswordLoginFinish& m) { w.byte_string(m.message); }
void get(Reader& r, M::PasswordLoginFinish& m) { m.message = r.byte_string(); }

void put(Writer&, const M::LockScreenHost&) {}
void get(Reader&, M::LockScreenHost&) {}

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

constexpr std::string_view kNames[] = {
    "Hello",          "ConsentRequest", "ConsentResult",   "Input",          "FileOffer",
    "FileAnswer",     "FileEnd",        "FileCancel",      "FileResult",     "Keepalive",
    "Bye",            "CursorPosition", "CursorImage",     "WebRtcOffer",    "WebRtcAnswer",
    "WebRtcCandidate", "WebRtcState",   "RecordingState",  "ListFolder",     "FolderListing",
    "FetchPath",      "KeyframeRequest", "ViewSize",       "CodecChoice",    "Chat",
    "ChatAck",        "P2pOffer",       "P2pAnswer",       "Ping",           "Pong",
    "HostReport",     "FileOfferInto",  "PasswordLoginStart", "PasswordLoginResponse",
    "PasswordLoginFinish", "LockScreenHost"};
static_assert(std::size(kNames) == std::variant_size_v<M::Variant>);

}  // namespace

std::uint32_t ChannelMessage::index() const {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kIndex; }, value);
}

std::string_view message_name(const ChannelMessage& message) { return kNames[message.value.index()]; }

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
  if (!r.ok()) return std::unexpected(TransportError::protocol(FramingError::serialization(r.fault())));
  return out;
}

}  // namespace qfh::transport
