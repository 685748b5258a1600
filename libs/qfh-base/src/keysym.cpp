#include "qfh/base/keysym.hpp"

#include <algorithm>
#include <iterator>

namespace qfh::base {

namespace {

struct Entry {
  std::uint32_t vk;
  std::uint32_t keysym;
};

constexpr Entry kTable[] = {
    {0x08, 0xFF08},  // BackSpace
    {0x09, 0xFF09},  // Tab
    {0x0D, 0xFF0D},  // Return
    {0x10, 0xFFE1},  // Shift_L
    {0x11, 0xFFE3},  // Control_L
    {0x12, 0xFFE9},  // Alt_L
    {0x13, 0xFF13},  // Pause
    {0x14, 0xFFE5},  // Caps_Lock
    {0x1B, 0xFF1B},  // Escape
    {0x20, 0x0020},  // space
    {0x21, 0xFF55},  // Prior
    {0x22, 0xFF56},  // Next
    {0x23, 0xFF57},  // End
    {0x24, 0xFF50},  // Home
    {0x25, 0xFF51},  // Left
    {0x26, 0xFF52},  // Up
    {0x27, 0xFF53},  // Right
    {0x28, 0xFF54},  // Down
    {0x2C, 0xFF61},  // Print (the Print Screen key)
    {0x2D, 0xFF63},  // Insert
    {0x2E, 0xFFFF},  // Delete
    {0x5B, 0xFFEB},  // Super_L
    {0x5C, 0xFFEC},  // Super_R
    {0x5D, 0xFF67},  // Menu
    {0x6A, 0xFFAA},  // KP_Multiply
    {0x6B, 0xFFAB},  // KP_Add
    {0x6C, 0xFFAC},  // KP_Separator
    {0x6D, 0xFFAD},  // KP_Subtract
    {0x6E, 0xFFAE},  // KP_Decimal
    {0x6F, 0xFFAF},  // KP_Divide
    {0x90, 0xFF7F},  // Num_Lock
    {0x91, 0xFF14},  // Scroll_Lock
    {0xA0, 0xFFE1},  // Shift_L
    {0xA1, 0xFFE2},  // Shift_R
    {0xA2, 0xFFE3},  // Control_L
    {0xA3, 0xFFE4},  // Control_R
    {0xA4, 0xFFE9},  // Alt_L
    {0xA5, 0xFFEA},  // Alt_R
    {0xBA, 0x003B},  // semicolon
    {0xBB, 0x003D},  // equal
    {0xBC, 0x002C},  // comma
    {0xBD, 0x002D},  // minus
    {0xBE, 0x002E},  // period
    {0xBF, 0x002F},  // slash
    {0xC0, 0x0060},  // grave
    {0xDB, 0x005B},  // bracketleft
    {0xDC, 0x005C},  // backslash
    {0xDD, 0x005D},  // bracketright
    {0xDE, 0x0027},  // apostrophe
};

}  // namespace

std::optional<std::uint32_t> vk_keysym(std::uint32_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return vk;  // 0..9
  // Letters map to the lower-case keysym: the key itself; shift arrives as its own key.
  if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20;             // a..z
  if (vk >= 0x60 && vk <= 0x69) return 0xFFB0 + (vk - 0x60);  // KP_0..KP_9
  if (vk >= 0x70 && vk <= 0x87) return 0xFFBE + (vk - 0x70);  // F1..F24
  auto it = std::find_if(std::begin(kTable), std::end(kTable),
                         [vk](const Entry& e) { return e.vk == vk; });
  if (it == std::end(kTable)) return std::nullopt;
  return it->keysym;
}

}  // namespace qfh::base
