// The hash chain of the activity log: each entry's hash over its compact form and the one
// before it.
#include "qfh/audit/audit.hpp"

#include <openssl/evp.h>

namespace qfh::audit {

using qfh::base::Bytes;

std::expected<AuditHash, AuditError> entry_hash(std::uint64_t seq, AuditTime timestamp_ms,
                                                const AuditEvent& event,
                                                const AuditHash& prev_hash) {
  auto compact = audit_event_compact(event);
  if (!compact) return std::unexpected(compact.error());
  Bytes input;
  input.reserve(8 + 16 + 8 + compact->size() + 32);
  auto be = [&](auto value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
      input.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  be(seq, 8);
  be(timestamp_ms, 16);
  be(static_cast<std::uint64_t>(compact->size()), 8);
  input.insert(input.end(), compact->begin(), compact->end());
  input.insert(input.end(), prev_hash.begin(), prev_hash.end());
  AuditHash out{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    return std::unexpected(AuditError::serialization("SHA-256 is not available"));
  return out;
}

std::expected<void, std::string_view> check_audit_line(const AuditChainState& state,
                                                       const AuditEntry& entry) {
  if (entry.seq != state.seq) return std::unexpected(kSeqMismatch);
  if (entry.prev_hash != state.prev_hash) return std::unexpected(kBrokenChain);
  auto hash = entry_hash(entry.seq, entry.timestamp_ms, entry.event, entry.prev_hash);
  if (!hash) return std::unexpected(kCannotRehash);
  if (*hash != entry.hash) return std::unexpected(kHashMismatch);
  return {};
}

std::expected<void, AuditError> verify_audit_chain(const AuditLog& log) {
  const auto held = static_cast<std::uint64_t>(log.entries().size());
  AuditChainState state{log.total() >= held ? log.total() - held : 0, log.anchor()};
  for (const auto& entry : log.entries()) {
    if (entry.seq != state.seq)
      return std::unexpected(AuditError::chain(std::string(kSeqMismatch)));
    if (entry.prev_hash != state.prev_hash)
      return std::unexpected(AuditError::chain(std::string(kBrokenChain)));
    auto hash = entry_hash(entry.seq, entry.timestamp_ms, entry.event, entry.prev_hash);
    if (!hash) return std::unexpected(hash.error());
    if (*hash != entry.hash) return std::unexpected(AuditError::chain(std::string(kHashMismatch)));
    state.prev_hash = entry.hash;
    state.seq += 1;
  }
  return {};
}

}  // namespace qfh::audit
