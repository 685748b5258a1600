#include "transfers/transfers.hpp"

#include <algorithm>

#include "commands/commands.hpp"
#include "qfh/base/fs.hpp"

namespace qfh::app {

std::string_view transfer_phase_text(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::Queued: return "queued";
    case TransferPhase::Running: return "running";
    case TransferPhase::Done: return "done";
    case TransferPhase::Failed: return "failed";
    case TransferPhase::Cancelled: return "cancelled";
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
  wake_.notify_one();
  return count;
}

void TransferList::finish_transfer(AppHandle& app, std::uint64_t id, TransferOutcome outcome) {
  std::optional<TransferRecord> finished;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const TransferEntry& e) { return e.record.id == id; });
    if (it == entries_.end()) return;
    TransferRecord& r = it->record;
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
      r.phase = TransferPhase::Failed;
      r.detail = std::move(outcome.text);
    }
    it->last_event = base::Clock::now();
    finished = r;
  }
  app.emit("qfh://transfer", serialize_transfer_record(*finished));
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
  auto downloads = base::user_folder("DOWNLOAD", "Downloads");
  if (!downloads) return std::unexpected(std::string("cannot find the Downloads folder"));
  return *downloads / "QuillFernHarbor";
}

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace qfh::app
