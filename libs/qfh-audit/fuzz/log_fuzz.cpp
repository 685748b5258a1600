// Feeds arbitrary files to the audit and activity log reader, through the real file path (a
// memory file). A log it opens must verify, and every entry it holds must be written back as
// a line that reads as the same entry.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qfh/audit/audit.hpp"

namespace {
int memory_file() {
  static const int fd = ::memfd_create("audit-log", MFD_CLOEXEC);
  return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh::audit;
  const int fd = memory_file();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto log = open_audit_log(path);
  if (!log) return 0;
  if (!verify_audit_chain(*log)) std::abort();
  for (const auto& entry : log->entries()) {
    auto line = audit_entry_json(entry);
    if (!line) std::abort();
    auto back = parse_audit_entry(*line);
    if (!back) std::abort();
    auto twice = audit_entry_json(*back);
    if (!twice || *twice != *line) std::abort();
  }
  return 0;
}
