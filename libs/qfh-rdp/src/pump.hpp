// The pump between our TCP connection to the server and the library's end of a socket pair:
// the library speaks to a local socket, and what passes is read for the server's first answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "qfh/rdp/client.hpp"

namespace qfh::rdp {

// What the server's first answers said, read as they pass.
struct Sniffed {
  std::optional<std::uint32_t> selected_protocol;
  std::optional<std::uint32_t> failure_code;
  std::optional<std::string> tls_version;
  int negotiations = 0;  // X.224 Connection Confirms seen
};

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(base::Executor strand, transport::tcp::socket server,
       boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path folder,
       RdpTimings timings);
  ~Pump();

  void start();
  void close();
  Sniffed sniffed();
  // The server's end of the stream or i/o error, once there was one.
  std::optional<std::string> end_reason();
  std::optional<std::string> io_error();

 private:
  static base::Task<void> run(std::shared_ptr<Pump> self);
  static base::Task<void> downstream(std::shared_ptr<Pump> self);
  static base::Task<void> upstream(std::shared_ptr<Pump> self);
  void remove_folder();
  void server_failed(const boost::system::error_code& ec);
  void sniff(std::span<const std::uint8_t> bytes);
  void parse_head();

  base::Executor strand_;
  transport::tcp::socket server_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::local::stream_protocol::socket local_;
  std::filesystem::path folder_;  // strand only
  RdpTimings timings_;
  std::vector<std::uint8_t> head_;  // strand only
  bool sniff_done_ = false;         // strand only
  std::optional<std::size_t> confirm_len_;
  std::mutex mutex_;
  Sniffed sniffed_;
  std::optional<std::string> end_reason_;
  std::optional<std::string> io_error_;
};

}  // namespace qfh::rdp
