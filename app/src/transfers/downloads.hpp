// Browsing the host of the open own-protocol session and fetching its files: one listing
// request at a time per command, and a remote file or folder turned into download jobs of the
// transfer list.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/messages.hpp"
#include "transfers/runner.hpp"

namespace qfh::app {

class AppHandle;
struct TransfersState;

// A folder download builds at most about this many jobs, at most this many levels below the
// chosen folder's parent.
inline constexpr std::size_t kMaxDownloadJobs = 99999;
inline constexpr std::size_t kMaxDownloadDepth = 32;

// The name of the top level in a local path ("<drives>"): no folder of its own.
inline constexpr const char* kDrivesName = "<drives>";

// One ListFolder exchange with the host of session `number`: the entries in the host's order,
// or the host's error, "the host did not list it in time" or the send's error.
base::Task<std::expected<std::vector<transport::FolderEntry>, std::string>> request_remote_listing(
    AppHandle& app, TransfersState& state, std::uint64_t number, std::vector<std::string> path,
    std::chrono::milliseconds limit);

// The entries of one remote folder as {name, is_dir, size, modified}.
base::Task<std::expected<base::Json, std::string>> remote_list(AppHandle& app,
                                                               TransfersState& state,
                                                               std::vector<std::string> path,
                                                               TransferTimings timings = {});

// Queues the remote file, or every file of the remote folder, into `into` (an existing local
// folder; none, empty or "<drives>": the default download folder). Answers the number queued.
base::Task<std::expected<std::size_t, std::string>> download_remote(
    AppHandle& app, TransfersState& state, std::vector<std::string> path, bool folder,
    std::uint64_t size, std::optional<std::string> into, TransferTimings timings = {});

}  // namespace qfh::app
