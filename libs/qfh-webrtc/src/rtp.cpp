#include "qfh/webrtc/rtp.hpp"

#include <algorithm>

#include "qfh/base/endian.hpp"

namespace qfh::webrtc {
Bytes build_rtp(const RtpHeader& h, ByteView payload) {
  Bytes b;
  b.reserve(12 + 8 + payload.size());
  bool ext = h.transport_seq && h.transport_cc_id >= 1 && h.transport_cc_id <= 14;
  b.push_back(std::uint8_t(0x80 | (ext ? 0x10 : 0)));
  b.push_back(std::uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  base::append_be16(b, h.sequence);
  base::append_be32(b, h.timestamp);
  base::append_be32(b, h.ssrc);
  if (ext) {
    // One-byte header extension: one element of two bytes, padded to a word.
    base::append_be16(b, 0xBEDE);
    base::append_be16(b, 1);
    b.push_back(std::uint8_t(h.transport_cc_id << 4 | 1));
    base::append_be16(b, *h.transport_seq);
    b.push_back(0);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::optional<ParsedRtp> parse_rtp(ByteView p, std::uint8_t twcc_id) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  ParsedRtp out;
  out.header.marker = p[1] & 0x80;
  out.header.payload_type = p[1] & 0x7F;
  out.header.sequence = base::load_be16(p.data() + 2);
  out.header.timestamp = base::load_be32(p.data() + 4);
  out.header.ssrc = base::load_be32(p.data() + 8);
  std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
  if (at > p.size()) return std::nullopt;
  if (p[0] & 0x10) {
    if (p.size() < at + 4) return std::nullopt;
    std::uint16_t profile = base::load_be16(p.data() + at);
    std::size_t len = 4 * std::size_t(base::load_be16(p.data() + at + 2));
    std::size_t end = at + 4 + len;
    if (end > p.size()) return std::nullopt;
    if (profile == 0xBEDE) {
      for (std::size_t i = at + 4; i < end;) {
        std::uint8_t id = p[i] >> 4;
        std::size_t l = (p[i] & 0x0F) + 1u;
        if (id == 0) {
          ++i;
          continue;
        }
        if (id == 15 || i + 1 + l > end) break;
        if (id == twcc_id && l == 2) {
          out.header.transport_cc_id = id;
          out.header.transport_seq = base::load_be16(p.data() + i + 1);
        }
        i += 1 + l;
      }
    }
    at = end;
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    std::size_t pad = p.back();
    if (pad == 0 || pad > end - at) return std::nullopt;
    end -= pad;
  }
  out.payload = p.subspan(at, end - at);
  return out;
}

std::vector<ByteView> split_annex_b(ByteView au) {
  std::vector<ByteView> out;
  std::size_t i = 0, n = au.size();
  auto find_start = [&](std::size_t from) -> std::pair<std::size_t, std::size_t> {
    for (std::size_t k = from; k + 3 <= n; ++k) {
      if (au[k] == 0 && au[k + 1] == 0) {
        if (au[k + 2] == 1) return {k, 3};
        if (k + 4 <= n && au[k + 2] == 0 && au[k + 3] == 1) return {k, 4};
      }
    }
    return {n, 0};
  };
  auto [s, len] = find_start(0);
  if (len == 0) {
    if (n) out.push_back(au);  // no start code: one unit as it is
    return out;
  }
  i = s + len;
  while (i < n) {
    auto [next, nl] = find_start(i);
    std::size_t end = next;
    // Trailing zero bytes belong to the next start code, not to this unit.
    while (end > i && nl && au[end - 1] == 0) --end;
    if (end > i) out.push_back(au.subspan(i, end - i));
    if (nl == 0) break;
    i = next + nl;
  }
  return out;
}

std::vector<Bytes> packetize_h264(ByteView au, std::size_t max_payload) {
  std::vector<Bytes> out;
  if (max_payload < 3) return out;
  for (auto nal : split_annex_b(au)) {
    if (nal.size() <= max_payload) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    std::uint8_t indicator = std::uint8_t((nal[0] & 0xE0) | 28);  // F and NRI kept, type FU-A
    std::uint8_t type = nal[0] & 0x1F;
    ByteView rest = nal.subspan(1);
    std::size_t chunk = max_payload - 2;
    bool first = true;
    while (!rest.empty()) {
      std::size_t take = std::min(chunk, rest.size());
      Bytes p;
      p.reserve(take + 2);
      p.push_back(indicator);
      bool last = take == rest.size();
      p.push_back(std::uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
      p.insert(p.end(), rest.begin(), rest.begin() + std::ptrdiff_t(take));
      out.push_back(std::move(p));
      rest = rest.subspan(take);
      first = false;
    }
  }
  return out;
}

void SendHistory::store(std::uint16_t sequence, Bytes packet, Instant sent) {
  items_.push_back({sequence, sent, std::move(packet)});
  while (items_.size() > max_packets_) items_.pop_front();
  while (!items_.empty() && sent - items_.front().sent > max_age_) items_.pop_front();
}

const Bytes* SendHistory::find(std::uint16_t sequence, Instant now) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->sequence == sequence) {
      if (now - it->sent > max_age_) return nullptr;
      return &it->packet;
    }
  }
  return nullptr;
}

std::optional<Bytes> build_rtx(ByteView original, std::uint8_t rtx_pt, std::uint32_t rtx_ssrc,
                               std::uint16_t rtx_seq, std::uint8_t twcc_id,
                               std::optional<std::uint16_t> twcc_seq) {
  auto p = parse_rtp(original, 0);
  if (!p) return std::nullopt;
  RtpHeader h = p->header;
  Bytes payload;
  payload.reserve(p->payload.size() + 2);
  base::append_be16(payload, h.sequence);
  payload.insert(payload.end(), p->payload.begin(), p->payload.end());
  h.payload_type = rtx_pt;
  h.ssrc = rtx_ssrc;
  h.sequence = rtx_seq;
  h.transport_cc_id = twcc_id;
  h.transport_seq = twcc_seq;
  return build_rtp(h, payload);
}

}  // namespace qfh::webrtc
