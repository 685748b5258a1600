#include "qfh/webrtc/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "qfh/base/bytes.hpp"
#include "qfh/base/text.hpp"

namespace qfh::webrtc {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto w : split(s, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::string_view> fmtp_value(std::string_view params, std::string_view key) {
  for (auto item : split(params, ';')) {
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::ascii_iequal(item.substr(0, eq), key)) return item.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string_view candidate_type_name(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
  }
  return "host";
}

std::expected<IceCandidate, std::string> parse_candidate(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.remove_suffix(1);
  constexpr std::string_view prefix = "candidate:";
  if (!line.starts_with(prefix))
    return std::unexpected("a candidate line starts with \"candidate:\"");
  auto w = words(line.substr(prefix.size()));
  if (w.size() < 8 || w[6] != "typ") return std::unexpected("malformed candidate line");
  IceCandidate c;
  c.foundation = std::string(w[0]);
  auto component = number<std::uint32_t>(w[1]);
  auto priority = number<std::uint32_t>(w[3]);
  auto port = number<std::uint16_t>(w[5]);
  if (!component || !priority || !port) return std::unexpected("malformed candidate line");
  if (*component != 1) return std::unexpected("only RTP component candidates are used");
  if (!base::ascii_iequal(w[2], "udp")) return std::unexpected("only UDP candidates are used");
  c.component = *component;
  c.priority = *priority;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(w[4]), ec);
  if (ec) {
    if (base::ascii_lower(w[4]).ends_with(".local"))
      return std::unexpected("mDNS host names are not resolved");
    return std::unexpected("candidate address is not an IP address");
  }
  c.address = Endpoint(addr, *port);
  if (w[7] == "host")
    c.type = CandidateType::Host;
  else if (w[7] == "srflx")
    c.type = CandidateType::ServerReflexive;
  else if (w[7] == "prflx")
    c.type = CandidateType::PeerReflexive;
  else if (w[7] == "relay")
    c.type = CandidateType::Relay;
  else
    return std::unexpected("unknown candidate type");
  std::optional<boost::asio::ip::address> raddr;
  std::optional<std::uint16_t> rport;
  for (std::size_t i = 8; i + 1 < w.size(); i += 2) {
    if (w[i] == "raddr") {
      auto a = boost::asio::ip::make_address(std::string(w[i + 1]), ec);
      if (!ec) raddr = a;
    } else if (w[i] == "rport") {
      rport = number<std::uint16_t>(w[i + 1]);
    }
  }
  if (raddr && rport) c.related = Endpoint(*raddr, *rport);
  return c;
}

std::string format_candidate(const IceCandidate& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " udp " +
                  std::to_string(c.priority) + " " + c.address.address().to_string() + " " +
                  std::to_string(c.address.port()) + " typ " +
                  std::string(candidate_type_name(c.type));
  if (c.related) {
    s += " raddr " + c.related->address().to_string() + " rport " +
         std::to_string(c.related->port());
  }
  return s;
}

std::string build_offer(const OfferDescription& o) {
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(o.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + o.mid);
  line("a=msid-semantic: WMS " + o.stream_id);
  std::string pts;
  for (const auto& c : o.codecs) {
    pts += " " + std::to_string(c.payload_type);
    if (c.rtx_payload_type) pts += " " + std::to_string(*c.rtx_payload_type);
  }
  line("m=video 9 UDP/TLS/RTP/SAVPF" + pts);
  line("c=IN IP4 0.0.0.0");
  line("a=rtcp:9 IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + o.ice_ufrag);
  line("a=ice-pwd:" + o.ice_pwd);
  line("a=ice-options:trickle");
  line("a=fingerprint:sha-256 " + o.fingerprint);
  line("a=setup:actpass");
  line("a=mid:" + o.mid);
  line("a=extmap:" + std::to_string(o.transport_cc_id) + " " + std::string(kTransportCcUri));
  line("a=sendonly");
  line("a=msid:" + o.stream_id + " " + o.track_id);
  line("a=rtcp-mux");
  for (const auto& c : o.codecs) {
    auto pt = std::to_string(c.payload_type);
    line("a=rtpmap:" + pt + " " + c.name + "/" + std::to_string(c.clock_rate));
    line("a=rtcp-fb:" + pt + " nack");
    line("a=rtcp-fb:" + pt + " nack pli");
    line("a=rtcp-fb:" + pt + " ccm fir");
    line("a=rtcp-fb:" + pt + " transport-cc");
    if (!c.format_parameters.empty()) line("a=fmtp:" + pt + " " + c.format_parameters);
    if (c.rtx_payload_type) {
      auto rtx = std::to_string(*c.rtx_payload_type);
      line("a=rtpmap:" + rtx + " rtx/" + std::to_string(c.clock_rate));
      line("a=fmtp:" + rtx + " apt=" + pt);
    }
  }
  auto ssrc = std::to_string(o.ssrc), rtx = std::to_string(o.rtx_ssrc);
  line("a=ssrc-group:FID " + ssrc + " " + rtx);
  for (const auto& x : {ssrc, rtx}) {
    line("a=ssrc:" + x + " cname:" + o.cname);
    line("a=ssrc:" + x + " msid:" + o.stream_id + " " + o.track_id);
  }
  for (const auto& c : o.candidates) line("a=" + format_candidate(c));
  return s;
}

std::expected<SdpAnswer, std::string> parse_answer(std::string_view text) {
  SdpAnswer a;
  // Session-level values, overridden by the media line's own.
  std::string ufrag, pwd, fp_alg, fp_hex, setup;
  bool lite = false;
  bool seen_v = false, in_media = false, in_video = false, done_video = false;
  std::vector<std::uint8_t> pt_order;
  std::map<std::uint8_t, CodecSpec> by_pt;
  std::map<std::uint8_t, std::string> fmtp;
  std::string m_ufrag, m_pwd, m_fp_alg, m_fp_hex, m_setup;
  for (auto raw : split(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    if (raw.size() < 2 || raw[1] != '=') return std::unexpected("malformed SDP line");
    char kind = raw[0];
    auto value = raw.substr(2);
    if (!seen_v) {
      if (kind != 'v' || value != "0") return std::unexpected("SDP does not start with v=0");
      seen_v = true;
      continue;
    }
    if (kind == 'm') {
      if (in_video) done_video = true;
      in_media = true;
      auto w = words(value);
      in_video = !done_video && !w.empty() && w[0] == "video";
      if (in_video) {
        if (w.size() < 3) return std::unexpected("malformed m= line");
        a.rejected = w[1] == "0";
        for (std::size_t i = 3; i < w.size(); ++i) {
          auto pt = number<std::uint8_t>(w[i]);
          if (!pt || *pt > 127) return std::unexpected("malformed payload type in m= line");
          pt_order.push_back(*pt);
        }
      }
      continue;
    }
    if (kind != 'a') continue;
    if (in_media && !in_video) continue;
    auto colon = value.find(':');
    auto name = value.substr(0, colon);
    auto arg = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    auto& u = in_media ? m_ufrag : ufrag;
    auto& p = in_media ? m_pwd : pwd;
    auto& fa = in_media ? m_fp_alg : fp_alg;
    auto& fh = in_media ? m_fp_hex : fp_hex;
    auto& st = in_media ? m_setup : setup;
    if (name == "ice-ufrag")
      u = std::string(arg);
    else if (name == "ice-pwd")
      p = std::string(arg);
    else if (name == "ice-lite")
      lite = true;
    else if (name == "fingerprint") {
      auto w = words(arg);
      if (w.size() != 2) return std::unexpected("malformed a=fingerprint line");
      fa = base::ascii_lower(w[0]);
      fh = std::string(w[1]);
    } else if (name == "setup")
      st = base::ascii_lower(arg);
    else if (!in_media)
      continue;
    else if (name == "mid")
      a.mid = std::string(arg);
    else if (name == "rtpmap") {
      auto w = words(arg);
      if (w.size() < 2) return std::unexpected("malformed a=rtpmap line");
      auto pt = number<std::uint8_t>(w[0]);
      auto parts = split(w[1], '/');
      std::optional<std::uint32_t> rate;
      if (parts.size() >= 2) rate = number<std::uint32_t>(parts[1]);
      if (!pt || !rate) return std::unexpected("malformed a=rtpmap line");
      by_pt[*pt] = CodecSpec{std::string(parts[0]), *pt, std::nullopt, *rate, {}};
    } else if (name == "fmtp") {
      auto sp = arg.find(' ');
      auto pt = number<std::uint8_t>(arg.substr(0, sp));
      if (!pt) return std::unexpected("malformed a=fmtp line");
      fmtp[*pt] = sp == std::string_view::npos ? std::string() : std::string(arg.substr(sp + 1));
    } else if (name == "extmap") {
      auto w = words(arg);
      if (w.size() < 2) return std::unexpected("malformed a=extmap line");
      auto id = number<std::uint8_t>(split(w[0], '/')[0]);
      if (!id || *id < 1 || *id > 14) return std::unexpected("malformed a=extmap line");
      if (w[1] == kTransportCcUri) a.transport_cc_id = *id;
    } else if (name == "candidate") {
      if (auto c = parse_candidate(value)) a.candidates.push_back(*c);
    }
  }
  if (!seen_v) return std::unexpected("empty SDP");
  if (!in_video && !done_video) return std::unexpected("the answer has no video media line");
  a.ice_ufrag = m_ufrag.empty() ? ufrag : m_ufrag;
  a.ice_pwd = m_pwd.empty() ? pwd : m_pwd;
  a.ice_lite = lite;
  a.fingerprint_algorithm = m_fp_alg.empty() ? fp_alg : m_fp_alg;
  auto hex = m_fp_hex.empty() ? fp_hex : m_fp_hex;
  auto st = m_setup.empty() ? setup : m_setup;
  if (a.rejected) return a;
  if (a.ice_ufrag.empty() || a.ice_pwd.empty())
    return std::unexpected("the answer has no ICE credentials");
  if (a.fingerprint_algorithm.empty()) return std::unexpected("the answer has no DTLS fingerprint");
  std::string plain;
  for (char c : hex)
    if (c != ':') plain += c;
  auto fp = base::from_hex(plain);
  if (!fp || fp->empty()) return std::unexpected("malformed DTLS fingerprint");
  a.fingerprint = *fp;
  if (st.empty() || st == "active")
    a.setup = SetupRole::Active;
  else if (st == "passive")
    a.setup = SetupRole::Passive;
  else
    return std::unexpected("the answer's DTLS setup role must be active or passive");
  // RTX entries name their codec through apt=; the rest are codecs in m= line order.
  std::map<std::uint8_t, std::uint8_t> rtx_for;
  for (auto& [pt, c] : by_pt) {
    if (auto f = fmtp.find(pt); f != fmtp.end()) c.format_parameters = f->second;
    if (base::ascii_iequal(c.name, "rtx")) {
      if (auto apt = fmtp_value(c.format_parameters, "apt")) {
        if (auto n = number<std::uint8_t>(*apt)) rtx_for[*n] = pt;
      }
    }
  }
  for (auto pt : pt_order) {
    auto it = by_pt.find(pt);
    if (it == by_pt.end() || base::ascii_iequal(it->second.name, "rtx")) continue;
    CodecSpec c = it->second;
    if (auto r = rtx_for.find(pt); r != rtx_for.end()) c.rtx_payload_type = r->second;
    a.codecs.push_back(std::move(c));
  }
  return a;
}

bool codec_matches(const CodecSpec& offered, const CodecSpec& answered) {
  if (!base::ascii_iequal(offered.name, answered.name) || offered.clock_rate != answered.clock_rate)
    return false;
  if (!base::ascii_iequal(offered.name, "H264")) return true;
  auto mode = fmtp_value(answered.format_parameters, "packetization-mode");
  if (!mode || *mode != "1") return false;
  auto profile = fmtp_value(answered.format_parameters, "profile-level-id");
  // Constrained Baseline (42e0..) and Baseline (4200..) both decode what we send; without the
  // parameter RFC 6184 means Baseline (420010), which GStreamer's answers rely on.
  if (!profile) return true;
  return profile->size() == 6 && base::ascii_iequal(profile->substr(0, 2), "42");
}

}  // namespace qfh::webrtc
