// Windows virtual-key codes to X keysyms: the shared table, and the keys only injection maps.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <utility>

#include "qfh/base/keysym.hpp"
#include "qfh/input/input.hpp"

namespace qfh::input {

namespace {

struct Entry {
  std::uint32_t vk;
  unsigned long keysym;
};

constexpr Entry kTable[] = {
    {0x0C, XK_Clear},  // the VNC writer sends KP_Begin (0xFF9D) for Clear instead
    {0x29, XK_Select},
    {0x2A, XK_Print},
    {0x2B, XK_Execute},
    {0x2F, XK_Help},
    {0x5F, XF86XK_Sleep},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xA9, XF86XK_Stop},
    {0xAA, XF86XK_Search},
    {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xB4, XF86XK_Mail},
    {0xB5, XF86XK_AudioMedia},
    {0xB6, XF86XK_Launch0},
    {0xB7, XF86XK_Launch1},
    {0xE2, XK_less},
};

}  // namespace

std::optional<unsigned long> keysym_for_vk(std::uint32_t vk) {
  if (auto shared = base::vk_keysym(vk)) return *shared;
  auto it = std::find_if(std::begin(kTable), std::end(kTable),
                         [vk](const Entry& e) { return e.vk == vk; });
  if (it == std::end(kTable)) return std::nullopt;
  return it->keysym;
}

}  // namespace qfh::input
