// The controller's end of a hosted session in tests, over a real channel: single messages and
// the real password login before the split; after consent a reader task that collects every
// message, reassembles screen units and can be paused; uploads through files::send_upload and
// downloads into files::IncomingFiles.
#pragma once
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "qfh/base/runtime.hpp"
#include "qfh/files/incoming.hpp"
#include "qfh/files/outgoing.hpp"
#include "qfh/files/pacing.hpp"
#include "qfh/admission/password.hpp"
#include "qfh/transport/channel.hpp"

namespace qfh::testing {

class ControllerDriver {
 public:
  struct Unit {
    transport::ChunkKind kind = transport::ChunkKind::DeflateFrame;
    std::uint32_t id = 0;
    base::Bytes bytes;
  };

  // The controller side of a handshaken channel and the host's id; tasks run on `rt`.
  ControllerDriver(base::Runtime& rt, transport::SecureChannel channel, transport::DeviceId host);
  ~ControllerDriver();
  ControllerDriver(const ControllerDriver&) = delete;
  ControllerDriver& operator=(const ControllerDriver&) = delete;

  // ---- before the split (blocking, from the test thread)
  bool send(transport::ChannelMessage message);
  // The next payload, or none on time-out or a failed read.
  std::optional<transport::ChannelPayload> read(std::chrono::milliseconds limit);
  std::expected<void, admission::PasswordLoginError> login(const std::string& password,
                                                           boost::asio::thread_pool& pool);

  // ---- after consent
  // Splits the channel and starts the reader task.
  void start_reading();
  // Sends one payload after the split; false when the send failed.
  bool post(transport::ChannelPayload payload);
  // Stops reading (before the next read) while true.
  void pause(bool paused);
  // Ends the controller's side: the reader stops and the sending direction is shut down.
  void close();
  // Drops the connection at once, without shutting the sending direction down first: with
  // LoopbackOptions::controller_resets the host meets a TCP reset and no end of stream.
  void reset();

  std::vector<transport::ChannelMessage> messages();
  std::vector<Unit> units();
  std::size_t chunk_count();
  // The reader's end: the error of the read that failed, once it failed.
  std::optional<transport::TransportError> ended();
  // Polls `cond` (under no lock) until it holds or `limit` passes.
  bool wait_until(const std::function<bool()>& cond,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  template <class T>
  std::vector<T> all_of() {
    std::vector<T> out;
    for (auto& m : messages())
      if (auto* v = std::get_if<T>(&m.value)) out.push_back(*v);
    return out;
  }
  template <class T>
  bool wait_for(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return all_of<T>().size() >= count; }, limit);
  }

  // ---- files
  // Sends one file with files::send_upload; the host's answers come through the reader.
  std::expected<files::UploadDone, std::string> upload(const std::filesystem::path& path,
                                                       boost::asio::thread_pool& pool,
                                                       files::OutgoingLimits limits = {});
  // Paces uploads end to end with `pacing` from now on; the host's Pongs to its marks reach it.
  void pace_uploads(std::shared_ptr<files::UploadPacing> pacing);
  // Takes the host's file offers into `folder` from now on.
  void accept_downloads(const std::filesystem::path& folder);
  // The stored files of accepted downloads, in order.
  std::vector<std::filesystem::path> downloaded();

  struct State;  // shared with the reader task and the upload link

 private:
  std::shared_ptr<State> state_;
  base::Runtime& rt_;
};

}  // namespace qfh::testing
