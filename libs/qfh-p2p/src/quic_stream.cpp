// The stream's side of the connection core: the received and the written bytes, shared with
// readers and writers under a lock, and the acknowledgements that free them; and the QuicStream
// handle over them.
#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quic_core.hpp"

namespace qfh::p2p {

namespace asio = boost::asio;
using transport::IoError;

namespace {

constexpr std::size_t kSpareChunks = 64;           // acknowledged send buffers kept for reuse
constexpr std::size_t kRxBlock = 256 * 1024;       // received bytes are buffered in blocks of this
constexpr std::size_t kSpareBlocks = 4;            // emptied blocks kept for reuse
constexpr std::uint64_t kCreditStep = 256 * 1024;  // consumed bytes before new credit goes out

}  // namespace

void QuicCore::request_finish_send() {
  if (!runtime_alive(io_)) return;
  {
    std::lock_guard lock(io_mutex_);
    fin_requested_ = true;
  }
  kick();
}

std::optional<std::expected<std::size_t, IoError>> QuicCore::take_rx(std::span<std::uint8_t> out) {
  bool credit = false;
  std::optional<std::expected<std::size_t, IoError>> result;
  {
    std::lock_guard lock(io_mutex_);
    if (!rx_.empty()) {
      std::size_t n = 0;
      while (n < out.size() && !rx_.empty()) {
        Bytes& front = rx_.front();
        const std::size_t step = std::min(front.size() - rx_pos_, out.size() - n);
        std::memcpy(out.data() + n, front.data() + rx_pos_, step);
        n += step;
        rx_pos_ += step;
        if (rx_pos_ == front.size()) {
          if (rx_spares_.size() < kSpareBlocks) rx_spares_.push_back(std::move(front));
          rx_.pop_front();
          rx_pos_ = 0;
        }
      }
      consumed_unreported_ += n;
      // The loop hands the peer new credit in steps, far below the window, so the peer is
      // never held up by it and the loop is not woken for every read.
      credit = consumed_unreported_ >= kCreditStep;
      result = n;
    } else if (rx_fin_) {
      result = std::size_t{0};
    } else if (rx_error_) {
      result = std::unexpected(IoError::other(*rx_error_));
    } else if (stream_error_) {
      result = std::unexpected(IoError::other(*stream_error_));
    }
  }
  if (credit) kick();
  return result;
}

std::optional<std::expected<std::size_t, IoError>> QuicCore::put_tx(ByteView data) {
  std::size_t n = 0;
  {
    std::lock_guard lock(io_mutex_);
    if (stream_error_) return std::unexpected(IoError::other(*stream_error_));
    if (tx_error_) return std::unexpected(IoError::other(*tx_error_));
    if (fin_requested_) return std::unexpected(IoError::other("the sending half is finished"));
    const std::uint64_t window = config_->transport.send_window;
    const std::uint64_t limit = unsent_limit();
    const std::uint64_t unsent = tx_taken_ - tx_sent_;
    // As on TCP, only a little is held unsent: a full path holds up the writer. The write is
    // cut to what keeps it so, or one large write would queue behind the path all the same.
    // Bulk data keeps the path's shorter queue, so input and pictures written next wait
    // behind little of it.
    const std::uint64_t ceiling =
        tx_bulk_ && bulk_bound_ > 0 ? std::min(window, bulk_bound_) : window;
    if (tx_unacked_ >= ceiling || unsent >= limit) {
      tx_waiting_ = true;
      return std::nullopt;
    }
    n = static_cast<std::size_t>(
        std::min({std::uint64_t{data.size()}, ceiling - tx_unacked_, limit - unsent}));
    // Copied once, into a buffer that stays until the peer acknowledges it: ngtcp2 sends and
    // resends from the application's bytes, and the caller reuses its own at once.
    Bytes chunk;
    if (!tx_spares_.empty()) {
      chunk = std::move(tx_spares_.back());
      tx_spares_.pop_back();
    }
    chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    tx_incoming_.push_back(std::move(chunk));
    tx_unacked_ += n;
    tx_taken_ += n;
  }
  kick();
  return n;
}

void QuicCore::set_tx_bulk(bool bulk) {
  std::lock_guard lock(io_mutex_);
  tx_bulk_ = bulk;
}

std::expected<void, IoError> QuicCore::finish_send() {
  {
    std::lock_guard lock(io_mutex_);
    if (stream_error_) return std::unexpected(IoError::other(*stream_error_));
    fin_requested_ = true;
  }
  kick();
  return {};
}

void QuicCore::append_rx(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (rx_.empty() || rx_.back().size() == kRxBlock) {
      Bytes block;
      if (!rx_spares_.empty()) {
        block = std::move(rx_spares_.back());
        rx_spares_.pop_back();
        block.clear();
      }
      block.reserve(kRxBlock);
      rx_.push_back(std::move(block));
    }
    Bytes& back = rx_.back();
    const std::size_t step = std::min(len, kRxBlock - back.size());
    back.insert(back.end(), data, data + step);
    data += step;
    len -= step;
  }
}

void QuicCore::acked(std::uint64_t upto) {
  acked_offset_ = std::max(acked_offset_, upto);
  bool wake = false;
  std::lock_guard lock(io_mutex_);
  while (!tx_chunks_.empty() && tx_base_ + tx_chunks_.front().size() <= acked_offset_) {
    const std::size_t size = tx_chunks_.front().size();
    tx_base_ += size;
    tx_unacked_ -= size;
    if (tx_spares_.size() < kSpareChunks) tx_spares_.push_back(std::move(tx_chunks_.front()));
    tx_chunks_.pop_front();
    if (send_idx_ > 0) --send_idx_;
    wake = wake || tx_waiting_;
  }
  if (wake) {
    tx_waiting_ = false;
    tx_signal_.notify_one();
  }
}

void QuicCore::advance_sent(std::size_t n) {
  sent_offset_ += n;
  {
    std::lock_guard lock(io_mutex_);
    tx_sent_ = sent_offset_;
    // A writer held up by the unsent limit comes back once half of it went out, so that it
    // hands over a few packets' worth per wake rather than one.
    if (tx_waiting_ && tx_taken_ - tx_sent_ <= unsent_limit() / 2) {
      tx_waiting_ = false;
      tx_signal_.notify_one();
    }
  }
  while (n > 0 && send_idx_ < tx_chunks_.size()) {
    const std::size_t left = tx_chunks_[send_idx_].size() - send_off_;
    const std::size_t step = std::min(left, n);
    send_off_ += step;
    n -= step;
    if (send_off_ == tx_chunks_[send_idx_].size()) {
      ++send_idx_;
      send_off_ = 0;
    }
  }
}

QuicStream::~QuicStream() {
  if (!connection) return;
  auto& core = connection->core();
  core.request_finish_send();
  auto ex = core.io();
  if (!runtime_alive(ex)) return;  // the connection handle goes with this stream: closed at once
  auto task = quic_connection_task(std::move(connection), core.config().close_grace);
  asio::co_spawn(ex, std::move(task), asio::detached);
}

Task<std::expected<std::size_t, IoError>> QuicStream::read_some(std::span<std::uint8_t> buffer) {
  auto& core = connection->core();
  for (;;) {
    if (auto r = core.take_rx(buffer)) co_return std::move(*r);
    co_await core.rx_signal().wait();
  }
}

std::optional<std::expected<std::size_t, IoError>> QuicStream::try_read_some(
    std::span<std::uint8_t> buffer) {
  return connection->core().take_rx(buffer);
}

Task<std::expected<std::size_t, IoError>> QuicStream::write_some(ByteView data) {
  auto& core = connection->core();
  for (;;) {
    if (auto r = core.put_tx(data)) co_return std::move(*r);
    co_await core.tx_signal().wait();
  }
}

void QuicStream::set_bulk(bool bulk) { connection->core().set_tx_bulk(bulk); }

Task<std::expected<void, IoError>> QuicStream::flush() { co_return std::expected<void, IoError>{}; }

Task<std::expected<void, IoError>> QuicStream::shutdown() {
  co_return connection->core().finish_send();
}

}  // namespace qfh::p2p
