// Keysyms of the page's virtual-key codes, as the writer sends them.
#include "qfh/base/keysym.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::vnc {

std::optional<std::uint32_t> vnc_keysym(std::uint32_t vk) {
  if (vk == 12) return 0xFF9D;  // Clear as KP_Begin; input injection sends XK_Clear for it
  return base::vk_keysym(vk);
}

std::optional<std::uint32_t> vnc_typed_keysym(std::uint32_t vk, bool shift, bool caps_lock) {
  if (vk >= 65 && vk <= 90) return shift != caps_lock ? vk : vk + 32;
  if (!shift) return vnc_keysym(vk);
  if (vk >= 48 && vk <= 57) return static_cast<std::uint8_t>(")!@#$%^&*("[vk - 48]);
  switch (vk) {
    case 186:
      return ':';
    case 187:
      return '+';
    case 188:
      return '<';
    case 189:
      return '_';
    case 190:
      return '>';
    case 191:
      return '?';
    case 192:
      return '~';
    case 219:
      return '{';
    case 220:
      return '|';
    case 221:
      return '}';
    case 222:
      return '"';
    default:
      return vnc_keysym(vk);
  }
}

}  // namespace qfh::vnc
