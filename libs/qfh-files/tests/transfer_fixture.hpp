// What the transfer tests share: their names, a sender identity, a task runner, the digest of
// a text and reading a received file back.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qfh/base/sha256.hpp"
#include "qfh/files/incoming.hpp"
#include "qfh/files/outgoing.hpp"
#include "run_task.hpp"
#include "ws_echo_server.hpp"

namespace fs = std::filesystem;
using namespace qfh::files;
using namespace std::chrono_literals;
using qfh::base::BoundedQueue;
using qfh::base::Runtime;
using qfh::base::Task;
using qfh::testing::run_task;
using qfh::testing::TempDir;
using qfh::transport::ChannelMessage;
using qfh::transport::ChannelPayload;
using qfh::transport::Chunk;
namespace msg = qfh::transport::msg;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const std::string kIdentity = "00112233445566778899aabbccddeeff";

inline Digest32 sha(std::string_view s) {
  qfh::base::Sha256 h;
  h.update(s);
  return h.digest();
}
