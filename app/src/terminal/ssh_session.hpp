// The SSH terminal of app: the host-key check that pins SSH servers in the known-hosts store.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qfh/ssh/lib.hpp"

namespace qfh::app {

struct AppState;

// The login of an SSH connect: with a private-key file chosen for SSH, that key unlocked by the
// password; else the password. An empty password counts as none; the given buffer is wiped.
ssh::SshCredentials ssh_credentials(AppState& state, std::optional<std::string> password);

// The verifier for the server under `pin_key` ("ssh:" + host + ":" + port). Each check loads
// the store afresh (from `store`, default the app-data known-hosts file): an unknown key is
// pinned (first contact), a matching one accepted, a different one refused.
std::shared_ptr<const ssh::HostKeyVerifier> ssh_host_key_verifier(
    std::string pin_key, std::optional<std::filesystem::path> store = std::nullopt);

}  // namespace qfh::app
