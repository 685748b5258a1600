// The exchanges of each security type once the handshake has chosen it.
#pragma once
#include <cstdint>
#include <memory>

#include "rfb_io.hpp"

namespace qfh::vnc {

// The SecurityResult word; with RFB 3.8 a failure carries the server's reason.
base::Task<Status> read_security_result(ByteStream& s, std::uint32_t minor);
// VNC authentication: the server's challenge answered with vnc_auth_response.
base::Task<Status> vnc_password_auth(ByteStream& s, const VncOptions& options);
// VeNCrypt 0.2 up to and including its SecurityResult; an X.509 subtype replaces `stream` with
// the TLS stream. Fills in `security`.
base::Task<Status> vencrypt_security(std::unique_ptr<ByteStream>& stream, const VncOptions& options,
                                     std::uint32_t minor, VncSecurity& security);

}  // namespace qfh::vnc
