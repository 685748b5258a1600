// Feeds arbitrary files to the reader of the service's settings.json, which runs as root on
// every join request. What it accepts must come back unchanged from the text it writes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qfh/service/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh::service;
  auto settings = parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  for (const auto& entry : settings->trusted) (void)read_device_id(entry);
  auto again = parse_settings(settings_text(*settings));
  if (!again || *again != *settings) std::abort();
  return 0;
}
