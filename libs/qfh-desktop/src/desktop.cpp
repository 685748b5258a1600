#include "qfh/desktop/desktop.hpp"

namespace qfh::desktop {

bool follow_input_desktop() { return false; }

std::optional<std::string> input_desktop_name() { return std::nullopt; }

}  // namespace qfh::desktop
