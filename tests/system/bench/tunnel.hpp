// The relay tunnel's MB/s beside a plain TLS WebSocket echo, printed.
#pragma once

namespace qfh::bench {

void tunnel_figures();

}  // namespace qfh::bench
