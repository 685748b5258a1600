#include "transfers/downloads.hpp"

#include <filesystem>
#include <system_error>

#include "core/app_handle.hpp"
#include "transfers/transfers_state.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

namespace {

std::string joined(std::vector<std::string>::const_iterator from,
                   std::vector<std::string>::const_iterator to) {
  std::string out;
  for (auto it = from; it != to; ++it) {
    if (!out.empty()) out += "/";
    out += *it;
  }
  return out;
}

// The local folder a download goes into; the default one is made when it is first used.
std::expected<fs::path, std::string> download_folder(const std::optional<std::string>& into) {
  std::error_code ec;
  if (!into || into->empty() || *into == kDrivesName) {
    auto dir = default_download_dir();
    if (!dir) return dir;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("cannot make " + dir->string() + ": " + ec.message());
    return dir;
  }
  // A link or junction is refused: the files would land wherever it points.
  if (fs::symlink_status(*into, ec).type() != fs::file_type::directory || ec)
    return std::unexpected(*into + " is not a folder here");
  return fs::path(*into);
}

}  // namespace

base::Task<std::expected<std::vector<transport::FolderEntry>, std::string>> request_remote_listing(
    AppHandle& app, TransfersState& state, std::uint64_t number, std::vector<std::string> path,
    std::chrono::milliseconds limit) {
  auto ex = co_await base::asio::this_coro::executor;
  ListingWaiters& waiters = state.transfer_records.listing_waiters();
  const std::uint32_t id = random_request_id();
  auto receiver = waiters.add(ex, id, path.empty());
  struct Forget {
    ListingWaiters& waiters;
    std::uint32_t id;
    ~Forget() { waiters.remove(id); }
  } forget{waiters, id};
  HostItem request{transport::ChannelMessage{transport::msg::ListFolder{id, std::move(path)}}};
  auto sent = co_await send_to_host(app, state, std::move(request), number);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto receiving = receiver.receive();
  auto got = co_await base::with_timeout(std::move(receiving), limit);
  if (!got) co_return std::unexpected(std::string("the host did not list it in time"));
  if (!*got) co_return std::unexpected(std::string("the session has ended"));
  co_return std::move(**got);
}

base::Task<std::expected<base::Json, std::string>> remote_list(AppHandle& app,
                                                               TransfersState& state,
                                                               std::vector<std::string> path,
                                                               TransferTimings timings) {
  auto open = co_await own_session(state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto listing =
      co_await request_remote_listing(app, state, open->number, std::move(path), timings.listing);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  base::Json out = base::Json::array();
  for (const auto& entry : *listing) out.push_back(remote_entry_json(entry));
  co_return out;
}

base::Task<std::expected<std::size_t, std::string>> download_remote(
    AppHandle& app, TransfersState& state, std::vector<std::string> path, bool folder,
    std::uint64_t size, std::optional<std::string> into, TransferTimings timings) {
  auto open = co_await own_session(state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  const std::uint64_t number = open->number;
  auto local = download_folder(into);
  if (!local) co_return std::unexpected(std::move(local.error()));

  std::vector<NewTransfer> jobs;
  if (!folder) {
    std::string name = path.empty() ? std::string() : path.back();
    jobs.push_back({DownloadJob{std::move(path), {}, *local}, std::move(name), size});
  } else {
    // Relative folders begin with the chosen folder's own name.
    const std::size_t base = path.empty() ? 0 : path.size() - 1;
    std::vector<std::vector<std::string>> stack{path};
    while (!stack.empty()) {
      std::vector<std::string> current = std::move(stack.back());
      stack.pop_back();
      if (jobs.size() > kMaxDownloadJobs) break;
      auto listing = co_await request_remote_listing(app, state, number, current, timings.listing);
      if (!listing) co_return std::unexpected(std::move(listing.error()));
      for (auto& entry : *listing) {
        std::vector<std::string> child = current;
        child.push_back(std::move(entry.name));
        if (entry.is_dir) {
          if (child.size() - base <= kMaxDownloadDepth) stack.push_back(std::move(child));
          continue;
        }
        std::vector<std::string> folders(current.begin() + static_cast<std::ptrdiff_t>(base),
                                         current.end());
        std::string name = joined(child.begin() + static_cast<std::ptrdiff_t>(base), child.end());
        jobs.push_back({DownloadJob{std::move(child), std::move(folders), *local}, std::move(name),
                        entry.size});
      }
    }
  }
  auto same = co_await ensure_same_session(state, number);
  if (!same) co_return std::unexpected(std::move(same.error()));
  co_return state.transfer_records.push_transfer_jobs(app, std::move(jobs), number);
}

}  // namespace qfh::app
