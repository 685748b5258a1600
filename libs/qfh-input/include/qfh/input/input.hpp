// Input injection: the interface the host session hands the controller's input events to, and
// the X11 implementation through XTEST. Keys arrive as Windows virtual-key codes and are mapped
// to X keysyms through a fixed table.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qfh/transport/messages.hpp"

namespace qfh::input {

using InputEvent = transport::InputEvent;

// One sink serves one session; calls are not concurrent. Destroying it releases every key and
// button it still holds pressed.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Failures read "simulating input failed: (" + reason + ")".
  virtual std::expected<void, std::string> inject(const InputEvent& event) = 0;
};

struct XTestConfig {
  std::string display;  // empty: the display named by DISPLAY
};

// Fails (with the reason) when the display cannot be opened or has no XTEST extension.
std::expected<std::unique_ptr<InputSink>, std::string> make_input_sink(
    const XTestConfig& config = {});

// Pointer coordinate v on a screen `extent` pixels wide as the 0..65535 absolute value,
// rounded to nearest with halves away from zero. 0 for a one-pixel screen.
std::int64_t absolute_coordinate(std::int32_t v, std::int32_t extent);
// The pixel an absolute value lands on (the same rounding back).
std::int64_t pixel_from_absolute(std::int64_t absolute, std::int32_t extent);

// Wheel notches become clicks of X buttons 4/5 (vertical) and 6/7 (horizontal); one event
// makes at most this many clicks per axis.
inline constexpr std::uint32_t kMaxWheelClicks = 100;
struct WheelClicks {
  unsigned button = 0;  // 0: no clicks
  std::uint32_t count = 0;
};
// The wheel data is notches x 120 as a 32-bit product; every 120 units is one click.
WheelClicks wheel_clicks(std::int32_t notches, bool horizontal);

// The X keysym for a Windows virtual-key code, none when the table has no key for it.
std::optional<unsigned long> keysym_for_vk(std::uint32_t vk);

}  // namespace qfh::input
