#include "transfers/uploads.hpp"

#include <algorithm>
#include <system_error>

#include "core/app_handle.hpp"
#include "qfh/files/transfer.hpp"
#include "transfers/transfers_state.hpp"
#include "transfers/runner.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

void collect_folder_files(const fs::path& path, const std::vector<std::string>& folders,
                          std::vector<CollectedFile>& list, int depth) {
  if (list.size() >= kMaxUploadFiles || depth > kMaxUploadDepth) return;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::symlink) return;
  if (status.type() == fs::file_type::regular) {
    const std::uint64_t size = fs::file_size(path, ec);
    if (!ec) list.push_back({path, folders, size});
    return;
  }
  // Devices, pipes and sockets are never sent.
  if (status.type() != fs::file_type::directory) return;
  fs::path named = fs::absolute(path, ec).lexically_normal();
  if (ec) return;
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  const std::string name = named.filename().string();
  if (!named.has_relative_path() || name.empty() || name == "." || name == ".." ||
      !files::is_valid_utf8(name))
    return;  // a root has no name to give the host
  std::vector<std::string> below = folders;
  below.push_back(name);
  std::vector<fs::path> children;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  if (ec) return;
  std::sort(children.begin(), children.end());
  for (const auto& child : children) collect_folder_files(child, below, list, depth + 1);
}

namespace {

std::string join_name(const std::vector<std::string>& folders, const fs::path& path) {
  std::string name;
  for (const auto& f : folders) name += f + "/";
  return name + path.filename().string();
}

}  // namespace

base::Task<std::expected<std::size_t, std::string>> queue_upload_paths(
    AppHandle& app, TransfersState& state, std::vector<std::string> paths,
    std::optional<std::vector<std::string>> target, std::uint64_t captured,
    boost::asio::thread_pool& pool) {
  if (!target) {
    target = state.upload_target.with(
        [&](const UploadTarget& t) { return t.session == captured ? t.target : std::nullopt; });
  }
  auto walk = [paths = std::move(paths)] {
    std::vector<CollectedFile> list;
    for (const auto& p : paths) collect_folder_files(fs::path(p), {}, list, 0);
    return list;
  };
  std::vector<CollectedFile> collected;
  try {
    collected = co_await base::run_blocking(pool, std::move(walk));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  std::vector<NewTransfer> jobs;
  jobs.reserve(collected.size());
  for (auto& file : collected) {
    std::string name = join_name(file.folders, file.path);
    jobs.push_back({UploadJob{std::move(file.path), std::move(file.folders), target},
                    std::move(name), file.size});
  }
  auto same = co_await ensure_same_session(state, captured);
  if (!same) co_return std::unexpected(std::move(same.error()));
  co_return state.transfer_records.push_transfer_jobs(app, std::move(jobs), captured);
}

base::Task<std::expected<std::size_t, std::string>> send_paths(
    AppHandle& app, TransfersState& state, std::vector<std::string> paths,
    std::optional<std::vector<std::string>> into, boost::asio::thread_pool& pool) {
  auto open = co_await own_session(state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  co_return co_await queue_upload_paths(app, state, std::move(paths), std::move(into), open->number,
                                        pool);
}

namespace {

// Waits for a picker's answer; a picker that ends without one answers "channel closed".
template <class Answer, class Show>
base::Task<Answer> ask_picker(Show show) {
  auto ex = co_await base::asio::this_coro::executor;
  auto [sender, receiver] = base::OneShot<Answer>::make(ex);
  auto shared = std::make_shared<typename base::OneShot<Answer>::Sender>(std::move(sender));
  show([shared](Answer answer) { shared->send(std::move(answer)); });
  shared.reset();  // only the picker's callback keeps the sending side now
  auto answer = co_await receiver.receive();
  if (!answer) co_return std::unexpected(std::string("channel closed"));
  co_return std::move(*answer);
}

}  // namespace

base::Task<std::expected<std::size_t, std::string>> send_files(AppHandle& app,
                                                               TransfersState& state,
                                                               boost::asio::thread_pool& pool) {
  auto open = co_await own_session(state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto asking = ask_picker<FilesDialogAnswer>([&app](std::function<void(FilesDialogAnswer)> done) {
    app.pick_files(kSendFilesTitle, std::move(done));
  });
  FilesDialogAnswer answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::size_t{0};
  std::vector<std::string> paths;
  for (auto& p : **answer)
    if (!p.empty()) paths.push_back(std::move(p));  // an item that is not a local path
  co_return co_await queue_upload_paths(app, state, std::move(paths), std::nullopt, open->number,
                                        pool);
}

base::Task<std::expected<std::size_t, std::string>> send_folder(AppHandle& app,
                                                                TransfersState& state,
                                                                boost::asio::thread_pool& pool) {
  auto open = co_await own_session(state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto asking =
      ask_picker<FolderDialogAnswer>([&app](std::function<void(FolderDialogAnswer)> done) {
        app.pick_folder(kSendFolderTitle, std::move(done));
      });
  FolderDialogAnswer answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::size_t{0};
  std::vector<std::string> paths{std::move(**answer)};
  co_return co_await queue_upload_paths(app, state, std::move(paths), std::nullopt, open->number,
                                        pool);
}

base::Task<void> set_upload_into(TransfersState& state,
                                 std::optional<std::vector<std::string>> into) {
  auto open = co_await own_session(state);
  UploadTarget value;
  if (open) value = UploadTarget{open->number, std::move(into)};
  state.upload_target.set(std::move(value));
}

base::Task<void> queue_dropped_files(std::shared_ptr<AppHandle> app, std::vector<std::string> paths,
                                     boost::asio::thread_pool& pool) {
  auto state = transfers_state(*app);
  if (!state) co_return;
  auto open = co_await own_session(*state);
  if (!open) co_return;
  auto queued =
      co_await queue_upload_paths(*app, *state, std::move(paths), std::nullopt, open->number, pool);
  if (queued && *queued > 0) app->emit("qfh://files-dropped", Json(*queued));
}

}  // namespace qfh::app
