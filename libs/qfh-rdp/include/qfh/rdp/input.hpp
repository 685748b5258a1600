// The viewer's input as RDP input: operations of the input-state database, the scan codes of
// Windows virtual-key codes, and the database that decides which operations reach the server.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "qfh/transport/messages.hpp"

namespace qfh::rdp {

enum class MouseButton : std::uint8_t { Left, Middle, Right };

namespace op {
struct ButtonPressed {
  MouseButton button = MouseButton::Left;
  bool operator==(const ButtonPressed&) const = default;
};
struct ButtonReleased {
  MouseButton button = MouseButton::Left;
  bool operator==(const ButtonReleased&) const = default;
};
struct PointerMove {
  std::uint16_t x = 0, y = 0;
  bool operator==(const PointerMove&) const = default;
};
struct WheelRotation {
  bool vertical = true;
  std::int16_t units = 0;  // 120 per notch
  bool operator==(const WheelRotation&) const = default;
};
struct KeyPressed {
  std::uint8_t scancode = 0;
  bool extended = false;
  bool operator==(const KeyPressed&) const = default;
};
struct KeyReleased {
  std::uint8_t scancode = 0;
  bool extended = false;
  bool operator==(const KeyReleased&) const = default;
};
}  // namespace op

using InputOperation = std::variant<op::ButtonPressed, op::ButtonReleased, op::PointerMove,
                                    op::WheelRotation, op::KeyPressed, op::KeyReleased>;

struct Scancode {
  std::uint8_t code = 0;
  bool extended = false;
  bool operator==(const Scancode&) const = default;
};

// Scan code set 1 of a Windows virtual-key code; none for a key without a mapping.
std::optional<Scancode> rdp_scancode(std::uint32_t vk);

// Zero to two operations for one event on a desktop of that size.
std::vector<InputOperation> rdp_input_operations(const transport::InputEvent& event,
                                                 std::uint16_t width, std::uint16_t height);

// One event of the RDP input PDU as the library sends it.
struct PointerEvent {
  std::uint16_t flags = 0;  // PTR_FLAGS_* of the pointer event
  std::uint16_t x = 0, y = 0;
  bool operator==(const PointerEvent&) const = default;
};
struct KeyEvent {
  bool down = false;
  Scancode key;
  bool operator==(const KeyEvent&) const = default;
};
using InputPdu = std::variant<PointerEvent, KeyEvent>;

// What is pressed and where the pointer is, so that only changes reach the server: a button
// press only when it is up, a release only when it is down, a move only to a new place, a key
// press always (auto-repeat), a key release only for a held key.
class InputState {
 public:
  // The events for one operation. A rotation is sent as steps of at most 120 units with the
  // same sign (the PDU's rotation field has 9 bits); a horizontal one only when the server
  // takes horizontal wheels.
  std::vector<InputPdu> apply(const InputOperation& operation, bool horizontal_wheel);

 private:
  std::set<MouseButton> buttons_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> position_;
  std::set<std::pair<std::uint8_t, bool>> keys_;
};

}  // namespace qfh::rdp
