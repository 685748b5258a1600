// Verifying a recording: its file against its manifest, and the activity entry that logged it.
#include "recording/recording.hpp"

#include <limits>

#include "activity/activity.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

std::string recording_action_text(std::string_view peer, std::string_view file,
                                  const FileDigest& digest) {
  return "Recorded the session with " + std::string(peer) + " to " + std::string(file) + " (" +
         std::to_string(digest.bytes) + " bytes, sha256 " + digest.sha256 + ")";
}

std::expected<VerifiedFile, std::string> verify_recording_file(const fs::path& path) {
  auto digest = hash_recording_file(path);
  if (!digest) return std::unexpected("cannot read " + path.string() + ": " + digest.error());
  VerifiedFile out;
  out.digest = std::move(*digest);
  auto text = read_manifest_file(manifest_path(path));
  if (!text) {
    out.manifest = "missing";
    return out;
  }
  out.read = parse_manifest(*text);
  out.manifest =
      out.read && out.read->sha256 == out.digest.sha256 && out.read->bytes == out.digest.bytes
          ? "match"
          : "differs";
  return out;
}

LogLookup look_up_recording(ActivityRecorder& recorder, const VerifiedFile& verified) {
  // Only the exact entry recording_stop writes vouches for the file: other actions carry
  // texts the user chose (an export's file name could hold any digest). With a readable
  // manifest its peer and file must be the ones logged, too.
  const std::string tail = " (" + std::to_string(verified.digest.bytes) + " bytes, sha256 " +
                           verified.digest.sha256 + ")";
  const std::optional<std::string> exact =
      verified.read ? std::optional(recording_action_text(verified.read->session.peer,
                                                          verified.read->file, verified.digest))
                    : std::nullopt;
  auto matches = [&](const std::string& action) {
    if (exact) return action == *exact;
    return action.starts_with("Recorded the session with ") && action.ends_with(tail);
  };
  return recorder.with_log([&](const audit::AuditLog& log) {
    LogLookup out;
    for (const auto& entry : log.entries()) {
      const auto* action = std::get_if<audit::AuditEvent::ControllerAction>(&entry.event.value);
      if (action == nullptr || action->peer || !matches(action->action)) continue;
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      out.logged_at_ms =
          entry.timestamp_ms > kMax ? 0 : static_cast<std::uint64_t>(entry.timestamp_ms);
      break;
    }
    out.log_intact = audit::verify_audit_chain(log).has_value();
    return out;
  });
}

}  // namespace qfh::app
