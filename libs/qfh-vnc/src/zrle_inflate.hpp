// The connection's one zlib stream, which carries over from ZRLE rectangle to rectangle.
#pragma once
#include <zlib.h>

#include "qfh/vnc/framebuffer.hpp"

namespace qfh::vnc {

struct Framebuffer::Inflate {
  z_stream z{};
  bool ok = false;
  Inflate() { ok = inflateInit2(&z, 15) == Z_OK; }
  ~Inflate() {
    if (ok) inflateEnd(&z);
  }
};

}  // namespace qfh::vnc
