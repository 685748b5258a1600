// The connection core's datagrams: those the socket holds go into ngtcp2 (on a server only the
// first connection's), and ngtcp2's packets go out, in batches of one size where the kernel
// segments them.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>

#include <fmt/format.h>

#include "quic_core.hpp"

namespace qfh::p2p {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxVecs = 16;
constexpr int kPacketsPerFlush = 1024;  // then the loop turns once, so reads are not starved
constexpr int kDatagramsPerTurn = 256;
constexpr std::size_t kMaxSegments = 64;       // packets in one GSO send (the kernel's limit)
constexpr std::size_t kMaxBatchBytes = 65000;  // and their bytes, below the IP length limit
// The in-flight bound (the TCP paths' rule, path_bound.hpp) takes a delivery-rate sample over
// at least this long.
constexpr std::chrono::nanoseconds kMinSampleSpan = std::chrono::milliseconds(50);

std::string describe_close(const ngtcp2_connection_close_error& ccerr) {
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
      ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
    const char* alert =
        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code - 0x100));
    text = fmt::format("the peer ended the handshake (TLS alert {})", alert ? alert : "unknown");
  } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = fmt::format("the peer closed the connection (application code {})", ccerr.error_code);
  } else {
    text = fmt::format("the peer closed the connection (transport error 0x{:x})", ccerr.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

int QuicCore::read_datagrams(detail::DatagramBatch& batch) {
  int done = 0;
  while (done < kDatagramsPerTurn && !finished_) {
    const std::size_t got = batch.receive(socket_);
    if (got == 0) break;  // nothing queued, or an error the next wait reports
    for (std::size_t m = 0; m < got && !finished_; ++m) {
      const auto& d = batch.datagram(m);
      if (d.truncated) continue;
      // A coalesced read holds segments of one size, the last one possibly shorter.
      const std::uint8_t* data = batch.data(m);
      const std::size_t step = d.segment ? d.segment : d.size;
      for (std::size_t at = 0; at < d.size && !finished_; at += step, ++done)
        on_datagram(data + at, std::min(step, d.size - at), d.source);
    }
  }
  if (rx_arrived_) {
    rx_arrived_ = false;
    rx_signal_.notify_one();
  }
  return done;
}

void QuicCore::on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& source) {
  if (!conn_) {
    if (config_->role != Role::Host || !accept_first(data, len, source)) return;
  } else if (config_->role == Role::Host && !ours(data, len)) {
    return;  // another connection: only the first one is served
  }
  udp::endpoint from = source;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(from.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, timestamp());
  if (rv == 0) {
    if (auto* p = ngtcp2_conn_get_path(conn_)) {
      udp::endpoint r;
      std::memcpy(r.data(), p->remote.addr, p->remote.addrlen);
      r.resize(p->remote.addrlen);
      set_remote(r);
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    fail_quietly(describe_close(ccerr));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    fail_quietly("the connection was dropped");
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    close_with(ccerr, fmt::format("the handshake failed (TLS alert {})", name ? name : "unknown"));
    return;
  }
  close_with_liberr(rv, ngtcp2_strerror(rv));
}

bool QuicCore::ours(const std::uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return false;
  auto same = [&](const ngtcp2_cid& c) {
    return c.datalen == vc.dcidlen && std::memcmp(c.data, vc.dcid, vc.dcidlen) == 0;
  };
  if (same(original_dcid_)) return true;
  std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(conn_));
  scids.resize(ngtcp2_conn_get_scid(conn_, scids.data()));
  return std::any_of(scids.begin(), scids.end(), same);
}

bool QuicCore::flush_out() {
  if (!conn_ || finished_) return false;
  bool fin_requested = false;
  {
    std::lock_guard lock(io_mutex_);
    for (auto& chunk : tx_incoming_) {
      tx_end_ += chunk.size();
      tx_chunks_.push_back(std::move(chunk));
    }
    tx_incoming_.clear();
    fin_requested = fin_requested_;
  }
  // Packets of one size go out together, one system call for a batch (GSO); a shorter
  // packet ends its batch, as the kernel requires of all but the last segment.
  const std::size_t packet =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
  const std::size_t cap = std::max<std::size_t>(1, std::min(kMaxSegments, kMaxBatchBytes / packet));
  const std::size_t most =
      gso_ ? std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / packet, 1, cap) : 1;
  // Stream data waits for room within the bound; acknowledgements do not. Packets go out
  // unpaced: ngtcp2's pacing tripled a small write's round trip, and on slow links the bound
  // keeps the router's queue just as short without it.
  bool skip_stream = false;
  const auto room = in_flight_room();
  std::uint64_t left = room.value_or(UINT64_MAX);
  if (left == 0) skip_stream = true;
  std::size_t batched = 0, segments = 0;
  udp::endpoint batch_to;
  for (int i = 0; i < kPacketsPerFlush; ++i) {
    if (!conn_ || finished_) return false;
    ngtcp2_vec vec[kMaxVecs];
    std::size_t count = 0;
    std::int64_t id = -1;
    std::uint32_t flags = 0;
    if (stream_id_ >= 0 && !skip_stream && !stream_closed_ && !fin_sent_) {
      std::size_t idx = send_idx_, off = send_off_;
      std::uint64_t total = 0;
      while (count < kMaxVecs && idx < tx_chunks_.size()) {
        auto& chunk = tx_chunks_[idx];
        vec[count].base = chunk.data() + off;
        vec[count].len = chunk.size() - off;
        total += vec[count].len;
        ++count;
        ++idx;
        off = 0;
      }
      const bool everything = sent_offset_ + total == tx_end_;
      if (count > 0 || fin_requested) {
        id = stream_id_;
        if (fin_requested && everything) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize taken = -1;
    std::uint8_t* at = out_.data() + batched;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, at, packet, &taken, flags, id,
                                             count ? vec : nullptr, count, timestamp());
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        skip_stream = true;
        continue;
      }
      close_with_liberr(static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
      return false;
    }
    tx_bytes_ += static_cast<std::uint64_t>(n);
    if (id >= 0 && taken >= 0) {
      advance_sent(static_cast<std::size_t>(taken));
      left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
      if (left == 0) skip_stream = true;
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && sent_offset_ == tx_end_) fin_sent_ = true;
    } else if (id >= 0) {
      skip_stream = true;  // blocked by flow control: the rest of this turn goes without
    }
    if (n == 0) {
      if (segments > 0) send_batch(batch_to, 0, batched, packet, segments);
      return false;
    }
    udp::endpoint to;
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    to.resize(ps.path.remote.addrlen);
    if (segments > 0 && to != batch_to) {
      // Another destination: what is batched goes first, this packet starts the next batch.
      // With no room for the batch, this packet is lost, as on the network: ngtcp2 sends
      // its frames again.
      if (!send_batch(batch_to, 0, batched, packet, segments)) return false;
      std::memmove(out_.data(), at, static_cast<std::size_t>(n));
      batched = segments = 0;
      at = out_.data();
    }
    batch_to = to;
    batched += static_cast<std::size_t>(n);
    ++segments;
    if (static_cast<std::size_t>(n) < packet || segments >= most) {
      const bool sent = send_batch(batch_to, 0, batched, packet, segments);
      batched = segments = 0;
      if (!sent) return false;  // the socket's room is waited for before more is written
    }
  }
  if (segments > 0 && !send_batch(batch_to, 0, batched, packet, segments)) return false;
  return true;  // more to write: the drive turns once before going on
}

std::optional<std::uint64_t> QuicCore::in_flight_room() {
  if (!config_->transport.bound_in_flight) return std::nullopt;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  const ngtcp2_tstamp now = timestamp();
  if (st.min_rtt == UINT64_MAX || st.min_rtt == 0) return std::nullopt;
  // Our own count of what left the path over a round trip or more, rather than ngtcp2's
  // per-acknowledgement samples (acknowledgements that come in clumps push those far above the
  // link's rate) or the stream's acknowledged offset (which a lost packet holds back, then
  // moves at once). A lost packet counts as gone, an error of the loss rate. Samples taken
  // while the writer did not fill the path are low, never high: the largest counts.
  const std::uint64_t delivered = tx_bytes_ - std::min(tx_bytes_, st.bytes_in_flight);
  const ngtcp2_tstamp span = std::max<ngtcp2_tstamp>(st.min_rtt, kMinSampleSpan.count());
  std::uint64_t per_second = 0;
  if (sample_start_ == 0) {
    sample_start_ = now;
    sample_delivered_ = delivered;
  } else if (now - sample_start_ >= span) {
    const std::uint64_t bytes = delivered - std::min(delivered, sample_delivered_);
    per_second = bytes * 1000000 / ((now - sample_start_) / 1000);
    sample_start_ = now;
    sample_delivered_ = delivered;
  }
  delivery_rate_.note(per_second,
                      transport::DeliveryRate::Clock::time_point(std::chrono::nanoseconds(now)));
  const std::uint64_t rate = delivery_rate_.rate();
  if (rate == 0) return std::nullopt;
  const std::uint64_t bound = transport::in_flight_bound(rate, st.min_rtt / 1000);
  {
    std::lock_guard lock(io_mutex_);
    bulk_bound_ = transport::in_flight_bound(rate, st.min_rtt / 1000, transport::kBulkAllowance);
    bulk_unsent_ = transport::bulk_unsent_limit(
        rate, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), transport::kUnsentLimit);
  }
  return bound > st.bytes_in_flight ? bound - st.bytes_in_flight : 0;
}

bool QuicCore::send_batch(const udp::endpoint& to, std::size_t start, std::size_t len,
                          std::size_t packet, std::size_t segments) {
  if (segments > 1 && gso_) {
    const int e = detail::send_segments(socket_, to, ByteView(out_.data() + start, len), packet);
    if (e == 0) return true;
    if (e == EAGAIN) {
      pending_ = Pending{to, start, len, packet, segments};
      return false;
    }
    if (!detail::segmentation_refused(e)) return true;  // lost, as on the network
    gso_ = false;  // this socket cannot: one packet per call from now on
  }
  for (std::size_t at = 0; at < len; at += packet) {
    const std::size_t size = std::min(packet, len - at);
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(out_.data() + start + at, size), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const std::size_t left = len - at;
      pending_ = Pending{to, start + at, left, packet, (left + packet - 1) / packet};
      return false;
    }
  }
  return true;
}

void QuicCore::retry_pending() {
  if (write_armed_ || !pending_ || finished_) return;
  write_armed_ = true;
  socket_.async_wait(
      udp::socket::wait_write,
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        self->write_armed_ = false;
        if (self->finished_) return;
        auto p = std::exchange(self->pending_, std::nullopt);
        // A second full buffer loses what is left, as the network would.
        if (!ec && p && !self->send_batch(p->to, p->start, p->len, p->packet, p->segments))
          self->pending_.reset();
        self->drive();
      }));
}

void QuicCore::send_now(std::size_t len) {
  if (len == 0) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(out_.data(), len), remote_sa_, 0, ec);
}

}  // namespace qfh::p2p
