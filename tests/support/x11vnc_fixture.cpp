#include "x11vnc_fixture.hpp"

namespace qfh::testing {

X11vnc::X11vnc(const std::string& display, const Options& o) {
  start([&](std::uint16_t port) {
    std::vector<std::string> args{
        "x11vnc",   "-display", display, "-localhost", "-rfbport", std::to_string(port),
        "-forever", "-shared",  "-norc", "-nopw",      "-quiet",   "-noxdamage"};
    if (o.password) args.insert(args.end(), {"-passwd", *o.password});
    if (o.cursor)
      args.insert(args.end(), {"-cursor", "arrow", "-cursorpos"});
    else
      args.insert(args.end(), {"-nocursorshape", "-nocursorpos"});
    return args;
  });
}

}  // namespace qfh::testing
