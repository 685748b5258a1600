#include "qfh/webrtc/rtcp.hpp"

#include <algorithm>
#include <cmath>

#include "qfh/base/endian.hpp"

namespace qfh::webrtc {
namespace {

std::uint32_t get24(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

// Starts a packet; `finish` fills in the length once the body is written (padded to words).
std::size_t begin(Bytes& b, std::uint8_t count_or_fmt, std::uint8_t type) {
  std::size_t at = b.size();
  b.push_back(std::uint8_t(0x80 | (count_or_fmt & 0x1F)));
  b.push_back(type);
  base::append_be16(b, 0);
  return at;
}
void finish(Bytes& b, std::size_t at) {
  while ((b.size() - at) % 4) b.push_back(0);
  std::uint16_t words = std::uint16_t((b.size() - at) / 4 - 1);
  b[at + 2] = std::uint8_t(words >> 8);
  b[at + 3] = std::uint8_t(words);
}

void put_block(Bytes& b, const ReportBlock& r) {
  base::append_be32(b, r.ssrc);
  b.push_back(r.fraction_lost);
  std::uint32_t lost = std::uint32_t(r.cumulative_lost) & 0xFFFFFF;
  b.push_back(std::uint8_t(lost >> 16));
  b.push_back(std::uint8_t(lost >> 8));
  b.push_back(std::uint8_t(lost));
  base::append_be32(b, r.highest_sequence);
  base::append_be32(b, r.jitter);
  base::append_be32(b, r.last_sr);
  base::append_be32(b, r.delay_since_last_sr);
}

std::vector<ReportBlock> read_blocks(const std::uint8_t* p, std::size_t count) {
  std::vector<ReportBlock> out;
  for (std::size_t i = 0; i < count; ++i, p += 24) {
    ReportBlock r;
    r.ssrc = base::load_be32(p);
    r.fraction_lost = p[4];
    std::uint32_t lost = get24(p + 5);
    r.cumulative_lost = (lost & 0x800000) ? std::int32_t(lost | 0xFF000000u) : std::int32_t(lost);
    r.highest_sequence = base::load_be32(p + 8);
    r.jitter = base::load_be32(p + 12);
    r.last_sr = base::load_be32(p + 16);
    r.delay_since_last_sr = base::load_be32(p + 20);
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::uint64_t ntp_from_unix(std::chrono::nanoseconds t) {
  constexpr std::uint64_t kUnixToNtp = 2208988800ull;
  auto ns = std::uint64_t(t.count() < 0 ? 0 : t.count());
  std::uint64_t secs = ns / 1000000000ull + kUnixToNtp;
  std::uint64_t frac = ((ns % 1000000000ull) << 32) / 1000000000ull;
  return secs << 32 | frac;
}

std::expected<TransportFeedback, std::string> parse_transport_feedback(ByteView p) {
  if (p.size() < 20) return std::unexpected("short transport feedback");
  TransportFeedback fb;
  fb.sender_ssrc = base::load_be32(p.data() + 4);
  fb.media_ssrc = base::load_be32(p.data() + 8);
  fb.base_sequence = base::load_be16(p.data() + 12);
  std::uint16_t count = base::load_be16(p.data() + 14);
  std::uint32_t ref = get24(p.data() + 16);
  fb.reference_time = (ref & 0x800000) ? std::int32_t(ref | 0xFF000000u) : std::int32_t(ref);
  fb.feedback_count = p[19];
  std::size_t at = 20;
  std::vector<std::uint8_t> symbols;
  symbols.reserve(count);
  while (symbols.size() < count) {
    if (p.size() - at < 2) return std::unexpected("truncated transport feedback chunks");
    std::uint16_t chunk = base::load_be16(p.data() + at);
    at += 2;
    std::size_t left = count - symbols.size();
    if (!(chunk & 0x8000)) {
      std::uint8_t sym = (chunk >> 13) & 3;
      std::size_t run = chunk & 0x1FFF;
      if (run == 0) return std::unexpected("empty run in transport feedback");
      symbols.insert(symbols.end(), std::min(run, left), sym);
    } else if (!(chunk & 0x4000)) {
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((chunk >> i) & 1);
    } else {
      for (int i = 12; i >= 0 && symbols.size() < count; i -= 2)
        symbols.push_back((chunk >> i) & 3);
    }
  }
  std::int64_t t = std::int64_t(fb.reference_time) * 64000;
  fb.packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    FeedbackPacket pk;
    pk.sequence = std::uint16_t(fb.base_sequence + i);
    if (symbols[i] == 1) {
      if (at + 1 > p.size()) return std::unexpected("truncated transport feedback deltas");
      t += 250 * std::int64_t(p[at]);
      at += 1;
    } else if (symbols[i] == 2) {
      if (at + 2 > p.size()) return std::unexpected("truncated transport feedback deltas");
      t += 250 * std::int64_t(std::int16_t(base::load_be16(p.data() + at)));
      at += 2;
    } else if (symbols[i] == 3) {
      return std::unexpected("reserved status in transport feedback");
    }
    pk.received = symbols[i] != 0;
    if (pk.received) pk.arrival_us = t;
    fb.packets.push_back(pk);
  }
  return fb;
}

std::expected<std::vector<RtcpPacket>, std::string> parse_rtcp(ByteView c) {
  std::vector<RtcpPacket> out;
  std::size_t at = 0;
  if (c.size() < 4) return std::unexpected("short RTCP packet");
  while (at < c.size()) {
    if (c.size() - at < 4) return std::unexpected("truncated RTCP header");
    const auto* h = c.data() + at;
    if ((h[0] >> 6) != 2) return std::unexpected("RTCP version is not 2");
    std::size_t len = (std::size_t(base::load_be16(h + 2)) + 1) * 4;
    if (len > c.size() - at) return std::unexpected("RTCP length beyond the datagram");
    ByteView pkt = c.subspan(at, len);
    std::size_t body = len;
    if (h[0] & 0x20) {  // padding
      std::size_t pad = pkt.back();
      if (pad == 0 || pad > len - 4) return std::unexpected("bad RTCP padding");
      body -= pad;
    }
    std::uint8_t count = h[0] & 0x1F;
    std::uint8_t type = h[1];
    switch (type) {
      case 200: {
        if (body < 28 + 24 * std::size_t(count)) return std::unexpected("short sender report");
        SenderReport sr;
        sr.ssrc = base::load_be32(h + 4);
        sr.ntp = std::uint64_t(base::load_be32(h + 8)) << 32 | base::load_be32(h + 12);
        sr.rtp_time = base::load_be32(h + 16);
        sr.packet_count = base::load_be32(h + 20);
        sr.octet_count = base::load_be32(h + 24);
        sr.reports = read_blocks(h + 28, count);
        out.push_back(std::move(sr));
        break;
      }
      case 201: {
        if (body < 8 + 24 * std::size_t(count)) return std::unexpected("short receiver report");
        ReceiverReport rr;
        rr.ssrc = base::load_be32(h + 4);
        rr.reports = read_blocks(h + 8, count);
        out.push_back(std::move(rr));
        break;
      }
      case 203: {
        if (body < 4 + 4 * std::size_t(count)) return std::unexpected("short goodbye");
        Goodbye bye;
        for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(base::load_be32(h + 4 + 4 * i));
        out.push_back(std::move(bye));
        break;
      }
      case 205: {  // transport-layer feedback
        if (body < 12) return std::unexpected("short RTCP feedback");
        if (count == 1) {
          GenericNack n;
          n.sender_ssrc = base::load_be32(h + 4);
          n.media_ssrc = base::load_be32(h + 8);
          for (std::size_t i = 12; i + 4 <= body; i += 4) {
            std::uint16_t pid = base::load_be16(h + i), blp = base::load_be16(h + i + 2);
            n.lost.push_back(pid);
            for (int b = 0; b < 16; ++b)
              if (blp & (1 << b)) n.lost.push_back(std::uint16_t(pid + b + 1));
          }
          out.push_back(std::move(n));
        } else if (count == 15) {
          auto fb = parse_transport_feedback(pkt.first(body));
          if (!fb) return std::unexpected(fb.error());
          out.push_back(std::move(*fb));
        }
        break;
      }
      case 206: {  // payload-specific feedback
        if (body < 12) return std::unexpected("short RTCP feedback");
        if (count == 1) {
          out.push_back(PictureLossIndication{base::load_be32(h + 4), base::load_be32(h + 8)});
        } else if (count == 4) {
          FullIntraRequest f;
          f.sender_ssrc = base::load_be32(h + 4);
          for (std::size_t i = 12; i + 8 <= body; i += 8)
            f.entries.push_back({base::load_be32(h + i), h[i + 4]});
          out.push_back(std::move(f));
        } else if (count == 15 && body >= 20 && std::equal(h + 12, h + 16, "REMB")) {
          ReceiverEstimate r;
          r.sender_ssrc = base::load_be32(h + 4);
          std::size_t n = h[16];
          std::uint8_t exp = h[17] >> 2;
          std::uint64_t mant = (std::uint64_t(h[17] & 3) << 16) | base::load_be16(h + 18);
          r.bitrate = exp > 46 ? UINT64_MAX : mant << exp;
          if (body < 20 + 4 * n) return std::unexpected("short REMB");
          for (std::size_t i = 0; i < n; ++i) r.ssrcs.push_back(base::load_be32(h + 20 + 4 * i));
          out.push_back(std::move(r));
        }
        break;
      }
      default:
        break;
    }
    at += len;
  }
  return out;
}

Bytes build_sender_report(const SenderReport& sr) {
  Bytes b;
  auto at = begin(b, std::uint8_t(sr.reports.size()), 200);
  base::append_be32(b, sr.ssrc);
  base::append_be32(b, std::uint32_t(sr.ntp >> 32));
  base::append_be32(b, std::uint32_t(sr.ntp));
  base::append_be32(b, sr.rtp_time);
  base::append_be32(b, sr.packet_count);
  base::append_be32(b, sr.octet_count);
  for (const auto& r : sr.reports) put_block(b, r);
  finish(b, at);
  return b;
}

Bytes build_receiver_report(const ReceiverReport& rr) {
  Bytes b;
  auto at = begin(b, std::uint8_t(rr.reports.size()), 201);
  base::append_be32(b, rr.ssrc);
  for (const auto& r : rr.reports) put_block(b, r);
  finish(b, at);
  return b;
}

Bytes build_sdes_cname(std::uint32_t ssrc, std::string_view cname) {
  Bytes b;
  auto at = begin(b, 1, 202);
  base::append_be32(b, ssrc);
  b.push_back(1);
  b.push_back(std::uint8_t(std::min<std::size_t>(cname.size(), 255)));
  b.insert(b.end(), cname.begin(),
           cname.begin() + std::ptrdiff_t(std::min<std::size_t>(cname.size(), 255)));
  b.push_back(0);  // end of items; finish pads to the word
  finish(b, at);
  return b;
}

Bytes build_pli(const PictureLossIndication& p) {
  Bytes b;
  auto at = begin(b, 1, 206);
  base::append_be32(b, p.sender_ssrc);
  base::append_be32(b, p.media_ssrc);
  finish(b, at);
  return b;
}

Bytes build_fir(const FullIntraRequest& f) {
  Bytes b;
  auto at = begin(b, 4, 206);
  base::append_be32(b, f.sender_ssrc);
  base::append_be32(b, 0);
  for (const auto& e : f.entries) {
    base::append_be32(b, e.ssrc);
    b.push_back(e.sequence);
    b.insert(b.end(), 3, 0);
  }
  finish(b, at);
  return b;
}

Bytes build_nack(const GenericNack& n) {
  Bytes b;
  auto at = begin(b, 1, 205);
  base::append_be32(b, n.sender_ssrc);
  base::append_be32(b, n.media_ssrc);
  for (std::size_t i = 0; i < n.lost.size();) {
    std::uint16_t pid = n.lost[i++];
    std::uint16_t blp = 0;
    while (i < n.lost.size()) {
      int d = std::uint16_t(n.lost[i] - pid);
      if (d < 1 || d > 16) break;
      blp |= std::uint16_t(1 << (d - 1));
      ++i;
    }
    base::append_be16(b, pid);
    base::append_be16(b, blp);
  }
  finish(b, at);
  return b;
}

Bytes build_remb(const ReceiverEstimate& r) {
  Bytes b;
  auto at = begin(b, 15, 206);
  base::append_be32(b, r.sender_ssrc);
  base::append_be32(b, 0);
  b.insert(b.end(), {'R', 'E', 'M', 'B'});
  b.push_back(std::uint8_t(r.ssrcs.size()));
  std::uint64_t mant = r.bitrate;
  std::uint8_t exp = 0;
  while (mant > 0x3FFFF) {
    mant >>= 1;
    ++exp;
  }
  b.push_back(std::uint8_t(exp << 2 | (mant >> 16)));
  base::append_be16(b, std::uint16_t(mant));
  for (auto s : r.ssrcs) base::append_be32(b, s);
  finish(b, at);
  return b;
}

Bytes build_bye(const Goodbye& g) {
  Bytes b;
  auto at = begin(b, std::uint8_t(g.ssrcs.size()), 203);
  for (auto s : g.ssrcs) base::append_be32(b, s);
  finish(b, at);
  return b;
}

Bytes build_transport_feedback(const TransportFeedback& fb) {
  Bytes b;
  auto at = begin(b, 15, 205);
  base::append_be32(b, fb.sender_ssrc);
  base::append_be32(b, fb.media_ssrc);
  base::append_be16(b, fb.base_sequence);
  base::append_be16(b, std::uint16_t(fb.packets.size()));
  std::uint32_t ref = std::uint32_t(fb.reference_time) & 0xFFFFFF;
  b.push_back(std::uint8_t(ref >> 16));
  b.push_back(std::uint8_t(ref >> 8));
  b.push_back(std::uint8_t(ref));
  b.push_back(fb.feedback_count);
  std::vector<std::uint8_t> sym;
  Bytes deltas;
  std::int64_t prev = std::int64_t(fb.reference_time) * 64000;
  for (const auto& p : fb.packets) {
    if (!p.received) {
      sym.push_back(0);
      continue;
    }
    std::int64_t d = std::llround(double(p.arrival_us - prev) / 250.0);
    prev += d * 250;
    if (d >= 0 && d <= 255) {
      sym.push_back(1);
      deltas.push_back(std::uint8_t(d));
    } else {
      sym.push_back(2);
      base::append_be16(deltas,
                        std::uint16_t(std::int16_t(std::clamp<std::int64_t>(d, -32768, 32767))));
    }
  }
  for (std::size_t i = 0; i < sym.size();) {
    std::size_t run = 1;
    while (i + run < sym.size() && sym[i + run] == sym[i] && run < 0x1FFF) ++run;
    if (run >= 14) {
      base::append_be16(b, std::uint16_t(sym[i] << 13 | run));
      i += run;
    } else {
      std::uint16_t chunk = 0xC000;
      for (int k = 0; k < 7; ++k) {
        std::uint8_t s = i < sym.size() ? sym[i] : 0;
        chunk |= std::uint16_t(s << (12 - 2 * k));
        ++i;
      }
      base::append_be16(b, chunk);
    }
  }
  b.insert(b.end(), deltas.begin(), deltas.end());
  finish(b, at);
  return b;
}

}  // namespace qfh::webrtc
