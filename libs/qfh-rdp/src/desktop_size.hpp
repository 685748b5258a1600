// The desktop sizes the client accepts from a server, and the text for one it does not.
#pragma once

#include <cstdint>
#include <string>

namespace qfh::rdp {

bool usable_size(std::uint32_t w, std::uint32_t h);
std::string unusable_size(std::uint32_t w, std::uint32_t h);

}  // namespace qfh::rdp
