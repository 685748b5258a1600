// Feeds arbitrary files to the known-hosts reader. Whatever it reads must survive being
// written and read back unchanged: a pin that a rewrite loses or alters is a fault.
#include <cstdint>
#include <cstdlib>

#include "state/known_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh::app;
  auto pins = parse_known_hosts({data, size});
  if (!pins) {
    if (pins.error() != "the file known-hosts is not valid UTF-8 text") std::abort();
    return 0;
  }
  for (const auto& [key, value] : *pins) {
    if (key.empty() || normalise_known_hosts_key(key) != key) std::abort();
  }
  const std::string text = known_hosts_text(*pins);
  auto again = parse_known_hosts({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!again || *again != *pins) std::abort();
  return 0;
}
