#include "rfb_io.hpp"

#include <algorithm>

#include "qfh/base/endian.hpp"

namespace qfh::vnc {

using base::Task;

namespace {

constexpr std::size_t kChunk = 65536;

std::string eof_text() { return "the server closed the connection"; }

// Appends exactly `n` bytes in chunks, so memory follows the bytes that really arrive.
template <class Reader>
Task<Status> read_growing(Reader& read, std::vector<std::uint8_t>& out, std::size_t n) {
  out.clear();
  while (out.size() < n) {
    std::size_t take = std::min(kChunk, n - out.size());
    std::size_t at = out.size();
    out.resize(at + take);
    auto r = co_await read(std::span<std::uint8_t>(out.data() + at, take));
    if (!r) co_return std::unexpected(r.error());
  }
  co_return Status{};
}

}  // namespace

Task<Status> read_exact(ByteStream& s, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await s.read_some(out.subspan(done));
    if (!n) co_return std::unexpected(VncError::io(n.error().display()));
    if (*n == 0) co_return std::unexpected(VncError::io(eof_text()));
    done += *n;
  }
  co_return Status{};
}

Task<Status> write_all(ByteStream& s, base::ByteView data, bool flush) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s.write_some(data.subspan(done));
    if (!n) co_return std::unexpected(VncError::io(n.error().display()));
    done += *n;
  }
  if (flush) {
    auto f = co_await s.flush();
    if (!f) co_return std::unexpected(VncError::io(f.error().display()));
  }
  co_return Status{};
}

Task<Result<std::uint8_t>> read_u8(ByteStream& s) {
  std::uint8_t b[1];
  auto r = co_await read_exact(s, b);
  if (!r) co_return std::unexpected(r.error());
  co_return b[0];
}
Task<Result<std::uint32_t>> read_u32(ByteStream& s) {
  std::uint8_t b[4];
  auto r = co_await read_exact(s, b);
  if (!r) co_return std::unexpected(r.error());
  co_return base::load_be32(b);
}

Task<Result<std::string>> read_rfb_string(ByteStream& s) {
  auto len = co_await read_u32(s);
  if (!len) co_return std::unexpected(len.error());
  if (*len > kMaxRfbString) co_return std::unexpected(VncError::protocol("string too long"));
  std::vector<std::uint8_t> bytes;
  auto reader = [&s](std::span<std::uint8_t> out) { return read_exact(s, out); };
  auto r = co_await read_growing(reader, bytes, *len);
  if (!r) co_return std::unexpected(r.error());
  co_return latin1_to_utf8(bytes);
}

}  // namespace qfh::vnc
