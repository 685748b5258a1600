// X keysyms of Windows virtual-key codes, for every key that input injection and the VNC
// writer both send alike. Keysyms are plain numbers (the values of X11/keysym.h), so no X
// header is needed here; each user adds the few keys it maps on its own. Codes that Windows
// sends with the extended-key flag (navigation block, right-hand modifiers, keypad divide) map
// to their dedicated keys, never to the keypad's twins.
#pragma once
#include <cstdint>
#include <optional>

namespace qfh::base {

// The keysym of `vk`; none for a code outside the shared table.
std::optional<std::uint32_t> vk_keysym(std::uint32_t vk);

}  // namespace qfh::base
