// What the log file needs of the line format beyond the public header.
#pragma once

#include <expected>

#include "qfh/audit/audit.hpp"

namespace qfh::audit {

// Cuts the longest text fields of `event`, one after the other, until its stored line fits
// the reader's limit, so that a long text can never make the whole log unreadable.
std::expected<void, AuditError> fit_reader_limit(AuditEvent& event);

}  // namespace qfh::audit
