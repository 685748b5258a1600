#include "qfh/rdp/input.hpp"

#include <algorithm>
#include <array>

namespace qfh::rdp {

namespace {

// Pointer flags of the RDP input PDU.
constexpr std::uint16_t kPtrHWheel = 0x0400;
constexpr std::uint16_t kPtrWheel = 0x0200;
constexpr std::uint16_t kPtrMove = 0x0800;
constexpr std::uint16_t kPtrDown = 0x8000;
constexpr std::uint16_t kPtrButton1 = 0x1000;  // left
constexpr std::uint16_t kPtrButton2 = 0x2000;  // right
constexpr std::uint16_t kPtrButton3 = 0x4000;  // middle
constexpr int kWheelStep = 120;

constexpr std::array<std::uint8_t, 26> kLetters = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
constexpr std::array<std::uint8_t, 9> kKeypad = {0x4F, 0x50, 0x51, 0x4B, 0x4C,
                                                 0x4D, 0x47, 0x48, 0x49};

struct TableRow {
  std::uint32_t vk;
  std::uint8_t code;
  bool extended;
};
constexpr TableRow kTable[] = {
    {0x08, 0x0E, false}, {0x09, 0x0F, false}, {0x0D, 0x1C, false}, {0x10, 0x2A, false},
    {0x11, 0x1D, false}, {0x12, 0x38, false}, {0x14, 0x3A, false}, {0x1B, 0x01, false},
    {0x20, 0x39, false}, {0x21, 0x49, true},  {0x22, 0x51, true},  {0x23, 0x4F, true},
    {0x24, 0x47, true},  {0x25, 0x4B, true},  {0x26, 0x48, true},  {0x27, 0x4D, true},
    {0x28, 0x50, true},  {0x2C, 0x37, true},  {0x2D, 0x52, true},  {0x2E, 0x53, true},
    {0x30, 0x0B, false}, {0x5B, 0x5B, true},  {0x5C, 0x5C, true},  {0x5D, 0x5D, true},
    {0x60, 0x52, false}, {0x6A, 0x37, false}, {0x6B, 0x4E, false}, {0x6D, 0x4A, false},
    {0x6E, 0x53, false}, {0x6F, 0x35, true},  {0x7A, 0x57, false}, {0x7B, 0x58, false},
    {0x90, 0x45, false}, {0x91, 0x46, false}, {0xA0, 0x2A, false}, {0xA1, 0x36, false},
    {0xA2, 0x1D, false}, {0xA3, 0x1D, true},  {0xA4, 0x38, false}, {0xA5, 0x38, true},
    {0xBA, 0x27, false}, {0xBB, 0x0D, false}, {0xBC, 0x33, false}, {0xBD, 0x0C, false},
    {0xBE, 0x34, false}, {0xBF, 0x35, false}, {0xC0, 0x29, false}, {0xDB, 0x1A, false},
    {0xDC, 0x2B, false}, {0xDD, 0x1B, false}, {0xDE, 0x28, false}, {0xE2, 0x56, false},
};

std::uint16_t clamp_coordinate(std::int32_t v, std::uint16_t size) {
  if (size == 0 || v < 0) return 0;
  if (v >= size) return static_cast<std::uint16_t>(size - 1);
  return static_cast<std::uint16_t>(v);
}

std::int16_t wheel_units(std::int32_t notches) {
  const std::int64_t units = static_cast<std::int64_t>(notches) * kWheelStep;
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(units, -32767, 32767));
}

std::uint16_t button_flag(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return kPtrButton1;
    case MouseButton::Right:
      return kPtrButton2;
    case MouseButton::Middle:
      return kPtrButton3;
  }
  return kPtrButton1;
}

}  // namespace

std::optional<Scancode> rdp_scancode(std::uint32_t vk) {
  if (vk >= 0x31 && vk <= 0x39) return Scancode{static_cast<std::uint8_t>(vk - 0x2F), false};
  if (vk >= 0x41 && vk <= 0x5A) return Scancode{kLetters[vk - 0x41], false};
  if (vk >= 0x61 && vk <= 0x69) return Scancode{kKeypad[vk - 0x61], false};
  if (vk >= 0x70 && vk <= 0x79) return Scancode{static_cast<std::uint8_t>(vk - 0x35), false};
  for (const auto& row : kTable)
    if (row.vk == vk) return Scancode{row.code, row.extended};
  return std::nullopt;
}

std::vector<InputOperation> rdp_input_operations(const transport::InputEvent& event,
                                                 std::uint16_t width, std::uint16_t height) {
  std::vector<InputOperation> out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, transport::input::MouseMove>) {
          out.push_back(
              op::PointerMove{clamp_coordinate(e.x, width), clamp_coordinate(e.y, height)});
        } else if constexpr (std::is_same_v<E, transport::input::MouseButton>) {
          // The wire's button number: 1 is right, 2 is middle, anything else left.
          const auto raw = static_cast<std::uint8_t>(e.button);
          const MouseButton b = raw == 1   ? MouseButton::Right
                                : raw == 2 ? MouseButton::Middle
                                           : MouseButton::Left;
          if (e.pressed)
            out.push_back(op::ButtonPressed{b});
          else
            out.push_back(op::ButtonReleased{b});
        } else if constexpr (std::is_same_v<E, transport::input::Wheel>) {
          if (e.y != 0) out.push_back(op::WheelRotation{true, wheel_units(e.y)});
          if (e.x != 0) out.push_back(op::WheelRotation{false, wheel_units(e.x)});
        } else if constexpr (std::is_same_v<E, transport::input::Key>) {
          if (auto sc = rdp_scancode(e.vk)) {
            if (e.pressed)
              out.push_back(op::KeyPressed{sc->code, sc->extended});
            else
              out.push_back(op::KeyReleased{sc->code, sc->extended});
          }
        }
      },
      event.value);
  return out;
}

std::vector<InputPdu> InputState::apply(const InputOperation& operation, bool horizontal_wheel) {
  std::vector<InputPdu> out;
  const auto [px, py] = position_.value_or(std::pair<std::uint16_t, std::uint16_t>{0, 0});
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, op::PointerMove>) {
          const std::pair<std::uint16_t, std::uint16_t> to{o.x, o.y};
          if (position_ == to) return;
          position_ = to;
          out.push_back(PointerEvent{kPtrMove, o.x, o.y});
        } else if constexpr (std::is_same_v<O, op::ButtonPressed>) {
          if (!buttons_.insert(o.button).second) return;
          out.push_back(
              PointerEvent{static_cast<std::uint16_t>(kPtrDown | button_flag(o.button)), px, py});
        } else if constexpr (std::is_same_v<O, op::ButtonReleased>) {
          if (buttons_.erase(o.button) == 0) return;
          out.push_back(PointerEvent{button_flag(o.button), px, py});
        } else if constexpr (std::is_same_v<O, op::WheelRotation>) {
          if (!o.vertical && !horizontal_wheel) return;
          const std::uint16_t kind = o.vertical ? kPtrWheel : kPtrHWheel;
          int left = o.units;
          while (left != 0) {
            const int step = std::clamp(left, -kWheelStep, kWheelStep);
            left -= step;
            // Nine bits of two's complement: the sign is the negative flag.
            const auto bits = static_cast<std::uint16_t>(step & 0x1FF);
            out.push_back(PointerEvent{static_cast<std::uint16_t>(kind | bits), px, py});
          }
        } else if constexpr (std::is_same_v<O, op::KeyPressed>) {
          keys_.insert({o.scancode, o.extended});
          out.push_back(KeyEvent{true, Scancode{o.scancode, o.extended}});
        } else if constexpr (std::is_same_v<O, op::KeyReleased>) {
          if (keys_.erase({o.scancode, o.extended}) == 0) return;
          out.push_back(KeyEvent{false, Scancode{o.scancode, o.extended}});
        }
      },
      operation);
  return out;
}

}  // namespace qfh::rdp
