// The desktop that receives input. An X11 display has a single desktop for every thread, so
// there is never a desktop to move to: capture and input always act on the display they opened.
#pragma once
#include <optional>
#include <string>

namespace qfh::desktop {

// Moves the calling thread onto the input desktop; true when it switched. On X11: always false.
bool follow_input_desktop();

// The name of the current input desktop; X11 desktops have no name, so none.
std::optional<std::string> input_desktop_name();

}  // namespace qfh::desktop
