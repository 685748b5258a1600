// Feeds arbitrary files to the readers of host-settings.json and network.json. Whatever a
// reader accepts must survive being written and read back unchanged; a written form that the
// reader refuses would reset the user's settings at the next start.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/settings.hpp"

namespace {

template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto record = parse(text);
  if (!record) {
    if (record.error().empty()) std::abort();
    return;
  }
  auto written = write(*record);
  if (!written) return;  // text that is not UTF-8 is refused by the writer, not the reader
  auto again = parse(*written);
  if (!again || *again != *record) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, parse_host_settings, host_settings_json);
  round_trip(text, parse_network_settings, network_settings_json);
  return 0;
}
