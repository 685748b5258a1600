// Feeds arbitrary answers to every WS-Management reader. Two values read from an answer go
// back to the host inside the next request (the enumeration context and the computer name):
// that request must stay well-formed and carry the value exactly as it was read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qfh/winrm/soap.hpp"

namespace {

using namespace qfh::winrm;

constexpr std::string_view kTo = "http://host.example:5985/wsman";

// The text of the first element `name` in the request built around `value`.
void expect_carried(const std::string& request, std::string_view name, const std::string& value) {
  auto tree = XmlTree::parse(request);
  if (!tree) std::abort();
  auto element = tree->find(name);
  if (!element || tree->first_child_text(*element) != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  if (auto tree = XmlTree::parse(answer)) {
    for (std::size_t i = 0; i < tree->size(); ++i) {
      if (tree->node(i).end > tree->size()) std::abort();
      if (tree->node(i).element) (void)tree->descendant_text(i);
    }
  }
  (void)read_identify_response(answer);
  (void)read_return_value(answer);
  (void)soap_fault_text(answer);
  if (auto settings = parse_ts_settings(answer))
    expect_carried(set_allow_ts_connections(kTo, settings->server_name), "Selector",
                   settings->server_name);
  if (auto context = pull_context(answer))
    expect_carried(pull_request(kTo, *context), "EnumerationContext", *context);
  return 0;
}
