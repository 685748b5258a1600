#include "qfh/webrtc/stack.hpp"

#include <algorithm>
#include <cmath>

#include "qfh/base/bytes.hpp"
#include "qfh/base/endian.hpp"

namespace qfh::webrtc {
namespace {

constexpr std::size_t kMaxEarlyDtls = 8;
constexpr std::size_t kMaxRtxQueue = 256;
constexpr std::size_t kMaxRtcpQueue = 32;

template <class T>
T random_value() {
  T v{};
  base::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

std::string random_token(std::size_t n) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto raw = base::random_bytes(n);
  std::string s;
  for (auto b : raw) s += alphabet[b % 64];
  return s;
}

std::optional<std::string> unusable_address(const Endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  std::string what;
  if (a.is_unspecified())
    what = "unspecified";
  else if (a.is_multicast())
    what = "multicast";
  else if (a.is_v4() && a.to_v4() == boost::asio::ip::address_v4::broadcast())
    what = "broadcast";
  else if (a.is_v4() && (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u)
    what = "link-local";
  else if (a.is_v6() && a.to_v6().is_link_local())
    what = "link-local";
  else if (ep.port() == 0)
    what = "without a port";
  if (what.empty()) return std::nullopt;
  return what;
}

}  // namespace

DatagramKind classify(ByteView d) {
  if (d.empty()) return DatagramKind::None;
  std::uint8_t b = d[0];
  if (b <= 3) return DatagramKind::Stun;
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191) return DatagramKind::Rtp;
  return DatagramKind::None;
}

RtcStack::RtcStack(RtcConfig config)
    : config_(std::move(config)),
      history_(config_.timings.history_packets, config_.timings.history_length),
      pacer_(config_.timings.pacer_packets, config_.timings.pacing_interval),
      bwe_(BweSettings{.start_bps = config_.bwe_start_bitrate}) {}

RtcStack::~RtcStack() = default;

std::expected<std::unique_ptr<RtcStack>, RtcError> RtcStack::create(RtcConfig config) {
  std::unique_ptr<RtcStack> s(new RtcStack(std::move(config)));
  auto cert = DtlsCertificate::generate();
  if (!cert) return std::unexpected(RtcError{cert.error()});
  s->cert_ = *cert;
  s->fingerprint_text_ = s->cert_->fingerprint_text();
  s->ice_ = std::make_unique<IceAgent>(s->config_.timings.ice, s->config_.limits, random_token(8),
                                       random_token(24), random_value<std::uint64_t>());
  do {
    s->ssrc_ = random_value<std::uint32_t>();
    s->rtx_ssrc_ = random_value<std::uint32_t>();
  } while (s->ssrc_ == 0 || s->rtx_ssrc_ == 0 || s->ssrc_ == s->rtx_ssrc_);
  s->seq_ = random_value<std::uint16_t>() & 0x7FFF;
  s->rtx_seq_ = random_value<std::uint16_t>() & 0x7FFF;
  s->ts_offset_ = random_value<std::uint32_t>();
  s->cname_ = random_token(16);
  s->pacer_.set_rate(s->config_.bwe_start_bitrate);
  return s;
}

const std::string& RtcStack::local_fingerprint() const { return fingerprint_text_; }

void RtcStack::set_desired_bitrate(double bps) { bwe_.set_desired(bps); }

std::expected<void, RtcError> RtcStack::add_local_candidate(CandidateType type,
                                                            const Endpoint& address,
                                                            std::optional<Endpoint> base) {
  if (type != CandidateType::Host && type != CandidateType::ServerReflexive)
    return std::unexpected(
        RtcError{"only host and server-reflexive local candidates are supported"});
  if (auto why = unusable_address(address))
    return std::unexpected(RtcError{"local candidate " + to_string(address) + " is " + *why});
  Endpoint b = address;
  if (type == CandidateType::ServerReflexive) {
    if (!base) return std::unexpected(RtcError{"a server-reflexive candidate needs its base"});
    if (base->address().is_v4() != address.address().is_v4())
      return std::unexpected(RtcError{"the base " + to_string(*base) + " of " + to_string(address) +
                                      " is of the other address family"});
    if (auto why = unusable_address(*base))
      return std::unexpected(RtcError{"candidate base " + to_string(*base) + " is " + *why});
    b = *base;
  }
  IceCandidate c;
  c.foundation = std::to_string(local_candidates_.size() + 1);
  c.address = address;
  c.type = type;
  c.priority = candidate_priority(type, std::uint16_t(65535 - local_candidates_.size()));
  if (type == CandidateType::ServerReflexive) c.related = b;
  local_candidates_.push_back(c);
  ice_->add_local(c, b);
  return {};
}

void RtcStack::add_video_send(std::string mid, std::string track) {
  video_ = Video{std::move(mid), std::move(track)};
}

std::optional<std::pair<std::string, PendingOffer>> RtcStack::create_offer() {
  if (!video_ || config_.codecs.empty() || offered_) return std::nullopt;
  offered_ = true;
  OfferDescription o;
  o.session_id = random_value<std::uint64_t>() & 0x7FFFFFFFFFFFFFFFull;
  o.ice_ufrag = ice_->local_ufrag();
  o.ice_pwd = ice_->local_pwd();
  o.fingerprint = fingerprint_text_;
  o.mid = video_->mid;
  o.stream_id = "qfh";
  o.track_id = video_->track;
  o.cname = cname_;
  o.ssrc = ssrc_;
  o.rtx_ssrc = rtx_ssrc_;
  o.codecs = config_.codecs;
  o.transport_cc_id = 3;
  o.candidates = local_candidates_;
  offer_id_ = random_value<std::uint64_t>() | 1;
  return std::make_pair(build_offer(o), PendingOffer{offer_id_});
}

std::expected<SdpAnswer, RtcError> RtcStack::parse_answer(std::string_view text) {
  auto a = webrtc::parse_answer(text);
  if (!a) return std::unexpected(RtcError{a.error()});
  return std::move(*a);
}

std::expected<IceCandidate, RtcError> RtcStack::parse_candidate(std::string_view line) {
  auto c = webrtc::parse_candidate(line);
  if (!c) return std::unexpected(RtcError{c.error()});
  return std::move(*c);
}

std::expected<void, RtcError> RtcStack::accept_answer(const SdpAnswer& a, PendingOffer pending,
                                                      Instant now) {
  if (!offered_ || answered_ || pending.id != offer_id_)
    return std::unexpected(RtcError{"the answer does not belong to a pending offer"});
  if (a.rejected) {
    // A refused media line carries no transport: nothing is negotiated, nothing set up.
    answered_ = true;
    negotiated_.clear();
    return {};
  }
  if (a.fingerprint_algorithm != "sha-256" || a.fingerprint.size() != 32)
    return std::unexpected(RtcError{"the answer's fingerprint is not sha-256"});
  if (a.ice_lite) return std::unexpected(RtcError{"ICE-lite answers are not supported"});
  answered_ = true;
  negotiated_.clear();
  if (!a.rejected) {
    for (const auto& ac : a.codecs) {
      for (const auto& oc : config_.codecs) {
        if (codec_matches(oc, ac)) {
          negotiated_.push_back({ac});
          break;
        }
      }
    }
  }
  if (!negotiated_.empty() && negotiated_[0].codec.rtx_payload_type)
    rtx_pt_ = *negotiated_[0].codec.rtx_payload_type;
  twcc_id_ = a.transport_cc_id.value_or(0);
  // The answerer's setup decides: it is the DTLS client when active.
  auto role = a.setup == SetupRole::Active ? DtlsRole::Server : DtlsRole::Client;
  auto d = DtlsEndpoint::create(cert_, role, a.fingerprint, config_.timings.dtls_retransmit);
  if (!d) return std::unexpected(RtcError{d.error()});
  dtls_ = std::move(*d);
  ice_->set_remote_credentials(a.ice_ufrag, a.ice_pwd, now);
  for (const auto& c : a.candidates) (void)add_remote_candidate(c, now);
  for (auto& early : early_dtls_) dtls_->handle_datagram(early, now);
  early_dtls_.clear();
  on_dtls_progress(now);
  return {};
}

std::expected<void, RtcError> RtcStack::add_remote_candidate(const IceCandidate& c, Instant now) {
  auto r = ice_->add_remote(c, now);
  if (!r) return std::unexpected(RtcError{r.error()});
  return {};
}

// Requests and estimates that are still waiting are merged with newer ones, so a peer that
// floods feedback cannot grow the event queue.
void RtcStack::emit(RtcEvent e) {
  for (auto& queued : events_) {
    if (auto* k = std::get_if<KeyframeRequest>(&queued)) {
      if (auto* n = std::get_if<KeyframeRequest>(&e); n && n->kind == k->kind) return;
    } else if (auto* b = std::get_if<EgressBitrateEstimate>(&queued)) {
      if (auto* n = std::get_if<EgressBitrateEstimate>(&e); n && n->kind == b->kind) {
        b->bits_per_second = n->bits_per_second;
        return;
      }
    }
  }
  events_.push_back(std::move(e));
}

void RtcStack::fail(std::string why) {
  if (!alive_) return;
  error_ = std::move(why);
}

void RtcStack::on_dtls_progress(Instant now) {
  if (!dtls_) return;
  if (dtls_->state() == DtlsState::Connected && !srtp_out_) {
    const auto& k = *dtls_->srtp_keys();
    auto out = SrtpSession::create(k.profile, k.local, SrtpSession::Direction::Outbound);
    auto in = SrtpSession::create(k.profile, k.remote, SrtpSession::Direction::Inbound);
    if (!out || !in) return fail(!out ? out.error() : in.error());
    srtp_out_ = std::move(*out);
    srtp_in_ = std::move(*in);
    next_report_ = now + config_.timings.report_interval;
  } else if (dtls_->state() == DtlsState::Failed && alive_) {
    // A peer that cannot prove its fingerprint, or a broken handshake, ends the connection.
    ice_->close();
    alive_ = false;
    pacer_.clear();
    emit(IceStateChanged{IceState::Failed});
    emit(ConnectionClosed{});
  } else if (dtls_->state() == DtlsState::Closed && !closed_ && alive_) {
    alive_ = false;
    closed_ = true;
    emit(ConnectionClosed{});
  }
}

bool RtcStack::accepts(const RtcInput& in) const {
  if (classify(in.bytes) == DatagramKind::Stun) return ice_->accepts_stun(in.bytes);
  return ice_->knows_remote(in.source);
}

std::expected<void, RtcError> RtcStack::handle_input(const RtcInput& in) {
  if (!alive_) return std::unexpected(RtcError{"the connection is closed"});
  switch (classify(in.bytes)) {
    case DatagramKind::Stun:
      ice_->handle_stun(in.destination, in.source, in.bytes, in.now);
      return {};
    case DatagramKind::Dtls:
      if (!dtls_) {
        if (early_dtls_.size() < kMaxEarlyDtls)
          early_dtls_.emplace_back(in.bytes.begin(), in.bytes.end());
        return {};
      }
      dtls_->handle_datagram(in.bytes, in.now);
      on_dtls_progress(in.now);
      return {};
    case DatagramKind::Rtp: {
      if (!srtp_in_) return std::unexpected(RtcError{"SRTP before the DTLS handshake finished"});
      if (in.bytes.size() < 2) return std::unexpected(RtcError{"short RTP or RTCP packet"});
      std::uint8_t pt = in.bytes[1] & 0x7F;
      if (pt >= 64 && pt <= 95) {  // RFC 5761: RTCP packet types 192..223
        auto plain = srtp_in_->unprotect_rtcp(in.bytes);
        if (!plain) return std::unexpected(RtcError{plain.error()});
        on_rtcp(*plain, in.now);
        return {};
      }
      // A send-only stack has no use for media the peer sends.
      return {};
    }
    case DatagramKind::None:
      break;
  }
  return std::unexpected(RtcError{"unclassifiable datagram"});
}

void RtcStack::on_rtcp(ByteView plain, Instant now) {
  auto packets = parse_rtcp(plain);
  if (!packets) return;
  for (auto& p : *packets) {
    if (auto* pli = std::get_if<PictureLossIndication>(&p)) {
      if (pli->media_ssrc == ssrc_) emit(KeyframeRequest{KeyframeKind::Pli});
    } else if (auto* fir = std::get_if<FullIntraRequest>(&p)) {
      for (const auto& e : fir->entries) {
        // A repeated sequence number is a retransmitted request, not a new one.
        if (e.ssrc == ssrc_ && last_fir_seq_ != e.sequence) {
          last_fir_seq_ = e.sequence;
          emit(KeyframeRequest{KeyframeKind::Fir});
        }
      }
    } else if (auto* nack = std::get_if<GenericNack>(&p)) {
      if (nack->media_ssrc != ssrc_ || rtx_pt_ == 0) continue;
      for (auto seq : nack->lost) {
        const Bytes* kept = history_.find(seq, now);
        if (!kept || rtx_queue_.size() >= kMaxRtxQueue) continue;
        rtx_queue_.push_back(*kept);
      }
    } else if (auto* fb = std::get_if<TransportFeedback>(&p)) {
      if (bwe_.on_feedback(*fb, now) && config_.bwe_enabled) {
        pacer_.set_rate(bwe_.estimate());
        emit(EgressBitrateEstimate{BweKind::TransportWide, bwe_.estimate()});
      }
    } else if (auto* remb = std::get_if<ReceiverEstimate>(&p)) {
      emit(EgressBitrateEstimate{BweKind::Remb, double(remb->bitrate)});
    }
  }
}

std::expected<void, RtcError> RtcStack::handle_timeout(Instant now) {
  if (!alive_) return {};
  ice_->handle_timeout(now);
  if (dtls_) {
    dtls_->handle_timeout(now);
    on_dtls_progress(now);
  }
  if (next_report_ && now >= *next_report_) {
    queue_report(now);
    next_report_ = now + config_.timings.report_interval;
  }
  if (error_) return std::unexpected(RtcError{*error_});
  return {};
}

void RtcStack::queue_report(Instant now) {
  if (!srtp_out_ || !last_frame_) return;
  SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp =
      ntp_from_unix(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) +
                    config_.unix_offset);
  auto since =
      std::chrono::duration_cast<std::chrono::microseconds>(now - last_frame_->first).count();
  sr.rtp_time = last_frame_->second + std::uint32_t(std::int64_t(since) * 9 / 100);
  sr.packet_count = packets_sent_;
  sr.octet_count = octets_sent_;
  Bytes compound = build_sender_report(sr);
  Bytes sdes = build_sdes_cname(ssrc_, cname_);
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  if (rtcp_queue_.size() < kMaxRtcpQueue) rtcp_queue_.push_back(std::move(compound));
}

std::expected<void, RtcError> RtcStack::write_video(std::uint8_t pt, Instant wallclock,
                                                    std::uint64_t rtp_time_90k,
                                                    ByteView access_unit) {
  if (!alive_) return std::unexpected(RtcError{"the connection is closed"});
  if (!video_) return std::unexpected(RtcError{"there is no video media line"});
  if (std::ranges::none_of(negotiated_, [&](auto& c) { return c.codec.payload_type == pt; }))
    return std::unexpected(RtcError{"payload type " + std::to_string(pt) + " was not negotiated"});
  if (!srtp_out_) return std::unexpected(RtcError{"the connection is not ready for media"});
  auto payloads = packetize_h264(access_unit);
  if (payloads.empty()) return std::unexpected(RtcError{"the access unit holds no NAL unit"});
  if (!pacer_.can_queue(payloads.size()))
    return std::unexpected(RtcError{"the send queue is full"});
  std::uint32_t ts = std::uint32_t(rtp_time_90k) + ts_offset_;
  last_frame_ = {wallclock, ts};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    RtpHeader h;
    h.payload_type = pt;
    h.marker = i + 1 == payloads.size();
    h.sequence = seq_++;
    h.timestamp = ts;
    h.ssrc = ssrc_;
    h.transport_cc_id = twcc_id_;
    if (twcc_id_) h.transport_seq = 0;  // filled in when the pacer lets it go
    pacer_.push(build_rtp(h, payloads[i]));
  }
  return {};
}

std::optional<Bytes> RtcStack::next_media(Instant now) {
  bool sending = ice_state_ == IceState::Connected || ice_state_ == IceState::Completed;
  if (!srtp_out_ || !sending) return std::nullopt;
  auto assign_twcc = [&](Bytes& packet) {
    if (!twcc_id_ || packet.size() < 20 || !(packet[0] & 0x10)) return;
    std::uint16_t s = twcc_seq_++;
    base::store_be16(packet.data() + 17, s);
    bwe_.on_sent(s, packet.size(), now);
  };
  if (!rtx_queue_.empty()) {
    Bytes original = std::move(rtx_queue_.front());
    rtx_queue_.pop_front();
    auto rtx = build_rtx(original, rtx_pt_, rtx_ssrc_, rtx_seq_++, twcc_id_,
                         twcc_id_ ? std::optional<std::uint16_t>(0) : std::nullopt);
    if (!rtx) return std::nullopt;
    assign_twcc(*rtx);
    return rtx;
  }
  auto packet = pacer_.pop(now);
  if (!packet) return std::nullopt;
  assign_twcc(*packet);
  auto parsed = parse_rtp(*packet, 0);
  if (parsed) {
    history_.store(parsed->header.sequence, *packet, now);
    ++packets_sent_;
    octets_sent_ += std::uint32_t(parsed->payload.size());
  }
  return packet;
}

std::expected<RtcOutput, RtcError> RtcStack::poll_output(Instant now) {
  if (error_) {
    auto e = std::move(*error_);
    error_.reset();
    alive_ = false;
    return std::unexpected(RtcError{std::move(e)});
  }
  while (auto s = ice_->poll_state_change()) {
    ice_state_ = *s;
    if (*s == IceState::Disconnected) pacer_.clear();
    if (*s == IceState::Connected && dtls_ && !dtls_started_) {
      dtls_started_ = true;
      dtls_->start(now);
    }
    emit(IceStateChanged{*s});
    if (*s == IceState::Failed && alive_) {
      alive_ = false;
      emit(ConnectionClosed{});
    }
  }
  if (!events_.empty()) {
    RtcEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  if (auto t = ice_->poll_transmit()) return std::move(*t);
  auto selected = ice_->selected();
  if (dtls_ && selected) {
    if (auto d = dtls_->poll_datagram())
      return Transmit{selected->first, selected->second, std::move(*d)};
  }
  if (alive_ && selected && srtp_out_) {
    if (!rtcp_queue_.empty()) {
      Bytes plain = std::move(rtcp_queue_.front());
      rtcp_queue_.pop_front();
      auto p = srtp_out_->protect_rtcp(plain);
      if (!p) return std::unexpected(RtcError{p.error()});
      return Transmit{selected->first, selected->second, std::move(*p)};
    }
    if (auto media = next_media(now)) {
      auto p = srtp_out_->protect_rtp(*media);
      if (!p) return std::unexpected(RtcError{p.error()});
      return Transmit{selected->first, selected->second, std::move(*p)};
    }
  }
  Instant at = now + config_.timings.idle_timeout;
  auto consider = [&](std::optional<Instant> t) {
    if (t && *t < at) at = std::max(*t, now);
  };
  if (alive_) {
    consider(ice_->timeout());
    if (dtls_) consider(dtls_->timeout());
    consider(next_report_);
    bool sending = ice_state_ == IceState::Connected || ice_state_ == IceState::Completed;
    if (sending && srtp_out_ && selected) consider(pacer_.next_send(now));
  }
  return Timeout{at};
}

void RtcStack::close(Instant now) {
  if (closed_) return;
  closed_ = true;
  if (dtls_) dtls_->close(now);
  pacer_.clear();
  rtx_queue_.clear();
  ice_->close();
  if (alive_) {
    alive_ = false;
    emit(ConnectionClosed{});
  }
}

}  // namespace qfh::webrtc
