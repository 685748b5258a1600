// Keysyms of the page's virtual-key codes, as the writer sends them.
#include "qfh/vnc/client.hpp"

namespace qfh::vnc {

std::optional<std::uint32_t> vnc_keysym(std::uint32_t vk) {
  switch (vk) {
    case 8: return 0xFF08;
    case 9: return 0xFF09;
    case 12: return 0xFF9D;
    case 13: return 0xFF0D;
    case 16: case 160: return 0xFFE1;
    case 161: return 0xFFE2;
    case 17: case 162: return 0xFFE3;
    case 163: return 0xFFE4;
    case 18: case 164: return 0xFFE9;
    case 165: return 0xFFEA;
    case 19: return 0xFF13;
    case 20: return 0xFFE5;
    case 27: return 0xFF1B;
    case 32: return 0x0020;
    case 33: return 0xFF55;
    case 34: return 0xFF56;
    case 35: return 0xFF57;
    case 36: return 0xFF50;
    case 37: return 0xFF51;
    case 38: return 0xFF52;
    case 39: return 0xFF53;
    case 40: return 0xFF54;
    case 44: return 0xFF61;
    case 45: return 0xFF63;
    case 46: return 0xFFFF;
    case 91: return 0xFFEB;
    case 92: return 0xFFEC;
    case 93: return 0xFF67;
    case 106: return 0xFFAA;
    case 107: return 0xFFAB;
    case 108: return 0xFFAC;
    case 109: return 0xFFAD;
    case 110: return 0xFFAE;
    case 111: return 0xFFAF;
    case 144: return 0xFF7F;
    case 145: return 0xFF14;
    case 186: return 0x003B;
    case 187: return 0x003D;
    case 188: return 0x002C;
    case 189: return 0x002D;
    case 190: return 0x002E;
    case 191: return 0x002F;
    case 192: return 0x0060;
    case 219: return 0x005B;
    case 220: return 0x005C;
    case 221: return 0x005D;
    case 222: return 0x0027;
    default: break;
  }
  if (vk >= 48 && vk <= 57) return vk;
  if (vk >= 65 && vk <= 90) return vk + 32;
  if (vk >= 96 && vk <= 105) return vk + 0xFF50;
  if (vk >= 112 && vk <= 135) return vk + 0xFF4E;
  return std::nullopt;
}

std::optional<std::uint32_t> vnc_typed_keysym(std::uint32_t vk, bool shift, bool caps_lock) {
  if (vk >= 65 && vk <= 90) return shift != caps_lock ? vk : vk + 32;
  if (!shift) return vnc_keysym(vk);
  if (vk >= 48 && vk <= 57) return static_cast<std::uint8_t>(")!@#$%^&*("[vk - 48]);
  switch (vk) {
    case 186: return ':';
    case 187: return '+';
    case 188: return '<';
    case 189: return '_';
    case 190: return '>';
    case 191: return '?';
    case 192: return '~';
    case 219: return '{';
    case 220: return '|';
    case 221: return '}';
    case 222: return '"';
    default: return vnc_keysym(vk);
  }
}

}  // namespace qfh::vnc
