// Stand-ins for a host's person and its activity log, for lab tests and benches that run the
// real host engine without either: every request is granted as asked, and no event is kept.
#pragma once
#include <expected>
#include <optional>

#include "qfh/session/host.hpp"

namespace qfh::testing {

class GrantingHooks final : public session::HostHooks {
 public:
  base::Task<std::optional<admission::Permissions>> request_consent(
      admission::DeviceId, admission::Permissions requested) override {
    co_return requested;
  }
  base::Task<std::optional<admission::Permissions>> admit_without_prompt(
      admission::DeviceId, admission::Permissions) override {
    co_return std::nullopt;
  }
};

class NoEvents final : public session::HostEventSink {
 public:
  std::expected<void, audit::AuditError> record_event(audit::AuditEvent) override { return {}; }
};

}  // namespace qfh::testing
