#include "transfers/transfers.hpp"

#include <algorithm>

#include "core/app_handle.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/files/incoming.hpp"

namespace qfh::app {

std::string_view transfer_phase_text(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::Queued:
      return "queued";
    case TransferPhase::Running:
      return "running";
    case TransferPhase::Done:
      return "done";
    case TransferPhase::Failed:
      return "failed";
    case TransferPhase::Cancelled:
      return "cancelled";
  }
  return "failed";
}

base::Json serialize_transfer_record(const TransferRecord& r) {
  base::Json out = base::Json::object();
  out["id"] = r.id;
  out["upload"] = r.upload;
  out["name"] = r.name;
  out["size"] = r.size;
  out["done"] = r.done;
  out["resumed"] = r.resumed;
  out["phase"] = std::string(transfer_phase_text(r.phase));
  out["detail"] = r.detail;
  out["sha256"] = r.sha256;
  out["started_ms"] = r.started_ms;
  out["ended_ms"] = r.ended_ms;
  return out;
}

std::size_t TransferList::push_transfer_jobs(AppHandle& app, std::vector<NewTransfer> jobs,
                                             std::uint64_t session) {
  const std::size_t count = jobs.size();
  {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs) {
      TransferEntry entry;
      entry.record.id = counter_.fetch_add(1) + 1;
      entry.record.upload = std::holds_alternative<UploadJob>(job.job);
      entry.record.name = std::move(job.name);
      entry.record.size = job.size;
      entry.job = std::move(job.job);
      entry.session = session;
      entries_.push_back(std::move(entry));
    }
  }
  app.emit("qfh://transfers-changed", nullptr);
  wake();
  return count;
}

void TransferList::finish_transfer(AppHandle& app, std::uint64_t id, TransferOutcome outcome,
                                   bool keep_done) {
  std::optional<TransferRecord> finished;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const TransferEntry& e) { return e.record.id == id; });
    if (it == entries_.end()) return;
    TransferRecord& r = it->record;
    if (keep_done && r.phase == TransferPhase::Done) return;
    it->wire_id.reset();
    r.ended_ms = unix_time_ms();
    if (outcome.ok) {
      r.phase = TransferPhase::Done;
      r.done = r.size;
      r.detail = std::move(outcome.text);
    } else if (it->cancel_requested) {
      r.phase = TransferPhase::Cancelled;  // the error of the interrupted step is not news
      r.detail = "cancelled";
    } else {
      // What the receiver confirmed holding: the part it resumed from. What went after it may
      // be gone (a full disk keeps nothing); a retry's answer tells again.
      r.phase = TransferPhase::Failed;
      r.detail = std::move(outcome.text);
      r.done = r.resumed;
    }
    it->last_event = base::Clock::now();
    finished = r;
  }
  emit_transfer_event(app, *finished);
}

void TransferList::stored_after_end(AppHandle& app, std::uint64_t id, std::uint64_t session,
                                    std::string text) {
  TransferRecord done;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const TransferEntry& e) { return e.record.id == id; });
    if (it == entries_.end()) return;
    TransferRecord& r = it->record;
    if (it->session != session || r.phase == TransferPhase::Done) return;
    it->wire_id.reset();
    r.phase = TransferPhase::Done;
    r.done = r.size;
    r.detail = std::move(text);
    r.ended_ms = unix_time_ms();
    it->last_event = base::Clock::now();
    done = r;
  }
  emit_transfer_event(app, done);
}

std::vector<TransferRecord> TransferList::records() const {
  std::lock_guard lock(mutex_);
  std::vector<TransferRecord> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.record);
  return out;
}

void TransferList::clear_transfers(AppHandle& app) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const TransferEntry& e) {
      return e.record.phase != TransferPhase::Queued && e.record.phase != TransferPhase::Running;
    });
  }
  app.emit("qfh://transfers-changed", nullptr);
}

std::expected<std::filesystem::path, std::string> default_download_dir() {
  // The user's Downloads folder, else Downloads in the home folder.
  auto downloads = base::user_folder("DOWNLOAD", "Downloads");
  if (!downloads) return std::unexpected(std::string(base::kUnknownPathText));
  return *downloads / "QuillFernHarbor";
}

void TransferList::wake() { wake_.set(wake_.get() + 1); }

base::Task<void> TransferList::wait_for_wake(std::uint64_t seen) {
  // A fresh signal per wait: a wait given up when its session ended leaves nothing behind.
  (void)co_await wake_.changed(seen);
}

TransferEntry* TransferList::find(std::uint64_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const TransferEntry& e) { return e.record.id == id; });
  return it == entries_.end() ? nullptr : &*it;
}

std::optional<NextTransfer> TransferList::take_next(AppHandle& app, std::uint64_t session) {
  std::optional<NextTransfer> next;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = unix_time_ms();
    for (auto& e : entries_) {
      if (e.record.phase != TransferPhase::Queued || e.session == session) continue;
      e.record.phase = TransferPhase::Failed;
      e.record.detail = "the session ended before it started";
      e.record.ended_ms = now;
      changed = true;
    }
    for (auto& e : entries_) {
      if (e.record.phase != TransferPhase::Queued) continue;
      e.record.phase = TransferPhase::Running;
      e.record.started_ms = now;
      e.record.done = 0;
      e.record.resumed = 0;
      next = NextTransfer{e.record.id, e.job};
      break;
    }
  }
  if (next || changed) app.emit("qfh://transfers-changed", nullptr);
  return next;
}

namespace {

// Changes the record with that id under the lock; emits it afterwards when `change` says so.
template <class F>
void update_record(std::mutex& mutex, std::vector<TransferEntry>& entries, AppHandle& app,
                   std::uint64_t id, F&& change) {
  std::optional<TransferRecord> emitted;
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const TransferEntry& e) { return e.record.id == id; });
    if (it == entries.end()) return;
    if (change(*it)) {
      it->last_event = base::Clock::now();
      emitted = it->record;
    }
  }
  if (emitted) emit_transfer_event(app, *emitted);
}

}  // namespace

void TransferList::start_file(AppHandle& app, std::uint64_t id, std::uint32_t wire_id,
                              std::uint64_t size) {
  update_record(mutex_, entries_, app, id, [&](TransferEntry& e) {
    e.wire_id = wire_id;
    e.record.size = size;
    return true;
  });
}

void TransferList::resume_answer(AppHandle& app, std::uint64_t id, std::uint64_t offset) {
  update_record(mutex_, entries_, app, id, [&](TransferEntry& e) {
    e.record.resumed = offset;
    e.record.done = offset;
    return true;
  });
}

void TransferList::progress(AppHandle& app, std::uint64_t id, std::uint64_t done,
                            base::Clock::time_point now) {
  std::optional<TransferRecord> emitted;
  {
    std::lock_guard lock(mutex_);
    TransferEntry* e = find(id);
    if (!e) return;
    e->record.done = done;
    if (e->last_event && now - *e->last_event < progress_gap_.load()) return;
    e->last_event = now;
    emitted = e->record;
  }
  emit_transfer_event(app, *emitted);
}

void TransferList::set_transfer_sha256(AppHandle& app, std::uint64_t id, std::string text) {
  update_record(mutex_, entries_, app, id, [&](TransferEntry& e) {
    e.record.sha256 = std::move(text);
    return true;
  });
}

void TransferList::set_wire_id(AppHandle& app, std::uint64_t id, std::uint32_t wire_id) {
  update_record(mutex_, entries_, app, id, [&](TransferEntry& e) {
    e.wire_id = wire_id;
    return true;
  });
}

bool TransferList::cancel_requested(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const TransferEntry& e) { return e.record.id == id; });
  return it == entries_.end() || it->cancel_requested;
}

std::optional<std::uint64_t> TransferList::find_transfer_by_wire_id(std::uint32_t wire_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.wire_id == wire_id) return e.record.id;
  return std::nullopt;
}

std::optional<RunningDownload> TransferList::running_download(std::uint32_t wire_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    const auto* job = std::get_if<DownloadJob>(&e.job);
    if (job && e.record.phase == TransferPhase::Running && e.wire_id == wire_id)
      return RunningDownload{e.record.id, *job};
  }
  return std::nullopt;
}

void TransferList::retry(AppHandle& app, std::uint64_t id, std::uint64_t session) {
  update_record(mutex_, entries_, app, id, [&](TransferEntry& e) {
    TransferRecord& r = e.record;
    if (r.phase == TransferPhase::Failed || r.phase == TransferPhase::Cancelled) {
      r.phase = TransferPhase::Queued;
      r.detail.clear();
      r.done = 0;
      r.resumed = 0;
      e.cancel_requested = false;
      e.session = session;
    }
    return true;  // re-emitted also when nothing changed
  });
  wake();
}

std::optional<std::uint32_t> TransferList::cancel(AppHandle& app, std::uint64_t id) {
  std::optional<std::uint32_t> download;
  update_record(mutex_, entries_, app, id, [&](TransferEntry& e) {
    e.cancel_requested = true;
    TransferRecord& r = e.record;
    if (r.phase == TransferPhase::Queued) {
      r.phase = TransferPhase::Cancelled;
      r.detail = "cancelled";
      r.ended_ms = unix_time_ms();
    } else if (r.phase == TransferPhase::Running && std::holds_alternative<DownloadJob>(e.job)) {
      download = e.wire_id;
    }
    return true;
  });
  return download;
}

void emit_transfer_event(AppHandle& app, const TransferRecord& record) {
  app.emit("qfh://transfer", serialize_transfer_record(record));
}

base::Json remote_entry_json(const transport::FolderEntry& entry) {
  base::Json out = base::Json::object();
  out["name"] = entry.name;
  out["is_dir"] = entry.is_dir;
  out["size"] = entry.size;
  out["modified"] = entry.modified;
  return out;
}

namespace {

// A drive of a whole computer's top level: a folder named by one ASCII letter and a colon.
bool is_drive_entry(const transport::FolderEntry& entry) {
  const std::string& n = entry.name;
  return entry.is_dir && n.size() == 2 && n[1] == ':' &&
         ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'));
}

}  // namespace

ListingWaiters::Waiter::Receiver ListingWaiters::add(base::Executor ex, std::uint32_t id,
                                                     bool top_level) {
  auto [sender, receiver] = Waiter::make(ex);
  Open replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(open_[id], Open{{}, std::move(sender), top_level});
  }
  return std::move(receiver);
}  // an older waiter of the id closes here, outside the lock

void ListingWaiters::remove(std::uint32_t id) {
  std::optional<Open> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    removed = std::move(it->second);
    open_.erase(it);
  }
}

void ListingWaiters::batch(transport::msg::FolderListing listing) {
  std::optional<Reply> answer;
  Waiter::Sender reply;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(listing.request_id);
    if (it == open_.end()) return;  // nobody asked, or the request is over
    Open& open = it->second;
    if (!listing.error.empty()) {
      answer = std::unexpected(std::move(listing.error));
    } else {
      for (auto& entry : listing.entries) {
        auto name = files::validate_file_name(entry.name);
        const bool kept =
            (name && *name == entry.name) || (open.top_level && is_drive_entry(entry));
        if (kept) open.entries.push_back(std::move(entry));
      }
      if (open.entries.size() > kMaxListingEntries)
        answer = std::unexpected(std::string("the folder has too many entries to list"));
      else if (!listing.more)
        answer = std::move(open.entries);
    }
    if (!answer) return;
    reply = std::move(open.reply);
    open_.erase(it);
  }
  (void)reply.send(std::move(*answer));
}

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace qfh::app
