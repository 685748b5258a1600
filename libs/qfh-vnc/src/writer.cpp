// The writer task: update requests and the encoding of input, and the client's other messages.
#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qfh/base/endian.hpp"
#include "rfb_io.hpp"

namespace qfh::vnc {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::append_be16;
using base::append_be32;
using base::Task;

std::vector<std::uint8_t> set_pixel_format_message() {
  return {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
}

std::vector<std::uint8_t> set_encodings_message() {
  std::vector<std::uint8_t> m{2, 0, 0, 8};
  for (std::int32_t e : {16, 5, 2, 1, 0, -239, -232, -223})
    append_be32(m, static_cast<std::uint32_t>(e));
  return m;
}

std::vector<std::uint8_t> update_request_message(bool incremental, std::uint16_t w,
                                                 std::uint16_t h) {
  std::vector<std::uint8_t> m{3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
  append_be16(m, w);
  append_be16(m, h);
  return m;
}

namespace {
void pointer_event(std::vector<std::uint8_t>& out, std::uint8_t mask, const WriterState& st) {
  out.insert(out.end(), {5, mask});
  append_be16(out, st.x);
  append_be16(out, st.y);
}
std::uint16_t clamp_axis(std::int32_t v, std::uint32_t size) {
  std::int64_t hi = size == 0 ? 0 : std::int64_t{size} - 1;
  return static_cast<std::uint16_t>(
      std::clamp<std::int64_t>(v, 0, std::min<std::int64_t>(hi, 0xFFFF)));
}
}  // namespace

std::vector<std::uint8_t> encode_vnc_input(const VncInput& input, WriterState& st,
                                           std::uint64_t size) {
  std::vector<std::uint8_t> out;
  if (auto* clip = std::get_if<VncInput::ClipboardText>(&input.value)) {
    std::vector<std::uint8_t> text;
    const std::string& t = clip->text;
    for (std::size_t i = 0; i < t.size();) {  // one byte per character: Latin-1 or '?'
      auto c = static_cast<std::uint8_t>(t[i]);
      std::uint32_t cp = c;
      std::size_t n = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
      if (n > 1 && i + n <= t.size()) {
        cp = c & (0x3F >> (n - 1));
        for (std::size_t k = 1; k < n; ++k)
          cp = cp << 6 | (static_cast<std::uint8_t>(t[i + k]) & 0x3F);
      } else if (n > 1) {
        n = 1;
        cp = 0x3F;
      }
      text.push_back(cp < 256 ? static_cast<std::uint8_t>(cp) : 0x3F);
      i += n;
    }
    auto len = static_cast<std::uint32_t>(text.size());
    out = {6, 0, 0, 0};
    append_be32(out, len);
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  const auto& ev = std::get<transport::InputEvent>(input.value).value;
  if (auto* m = std::get_if<transport::input::MouseMove>(&ev)) {
    st.x = clamp_axis(m->x, static_cast<std::uint32_t>(size >> 32));
    st.y = clamp_axis(m->y, static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
    pointer_event(out, st.buttons, st);
  } else if (auto* b = std::get_if<transport::input::MouseButton>(&ev)) {
    std::uint8_t bit = b->button == transport::input::Button::Left    ? 1
                       : b->button == transport::input::Button::Right ? 4
                                                                      : 2;
    st.buttons = b->pressed ? (st.buttons | bit) : (st.buttons & ~bit);
    pointer_event(out, st.buttons, st);
  } else if (auto* w = std::get_if<transport::input::Wheel>(&ev)) {
    auto clicks = [&](std::int64_t n, std::uint8_t bit) {
      for (std::int64_t i = 0; i < std::min<std::int64_t>(n, 16); ++i) {
        pointer_event(out, st.buttons | bit, st);
        pointer_event(out, st.buttons, st);
      }
    };
    if (w->y > 0)
      clicks(w->y, 8);
    else if (w->y < 0)
      clicks(-std::int64_t{w->y}, 16);
    if (w->x < 0)
      clicks(-std::int64_t{w->x}, 32);
    else if (w->x > 0)
      clicks(w->x, 64);
  } else if (auto* k = std::get_if<transport::input::Key>(&ev)) {
    auto held = st.held_keys.find(k->vk);
    const bool is_held = held != st.held_keys.end();
    if (k->vk == 16 || k->vk == 160 || k->vk == 161) {
      if (k->pressed)
        ++st.shift_presses;
      else if (st.shift_presses > 0)
        --st.shift_presses;
    }
    // An auto-repeated Caps Lock press does not toggle it again.
    if (k->vk == 20 && k->pressed && !is_held) st.caps_lock = !st.caps_lock;
    std::optional<std::uint32_t> sym;
    if (is_held) {
      // A repeat or the release sends what the first press sent: Shift may have changed since.
      sym = held->second;
      if (!k->pressed) st.held_keys.erase(held);
    } else {
      sym = vnc_typed_keysym(k->vk, st.shift_presses != 0, st.caps_lock);
      if (sym && k->pressed) st.held_keys[k->vk] = *sym;
    }
    if (sym) {
      out = {4, static_cast<std::uint8_t>(k->pressed ? 1 : 0), 0, 0};
      append_be32(out, *sym);
    }
  }
  return out;
}

Task<void> run_vnc_writer(std::shared_ptr<ByteStream> stream,
                          std::shared_ptr<base::BoundedQueue<VncInput>> input,
                          std::shared_ptr<UpdateRequest> request,
                          std::shared_ptr<SharedSize> size) {
  // Requests and input run as two loops so a burst of input never delays an update request;
  // each message goes out whole under the lock, and the first loop to end ends the other.
  base::AsyncMutex lock(co_await asio::this_coro::executor);
  auto requests = [&]() -> Task<void> {
    for (;;) {
      co_await request->wake.wait();
      std::uint8_t kind = request->kind.exchange(0);
      if (kind == 0) continue;
      std::uint64_t sz = size->load();
      auto msg = update_request_message(kind == 1, static_cast<std::uint16_t>(sz >> 32),
                                        static_cast<std::uint16_t>(sz & 0xFFFF));
      auto guard = co_await lock.lock();
      if (!co_await write_all(*stream, msg)) co_return;
    }
  };
  auto inputs = [&]() -> Task<void> {
    WriterState state;
    for (;;) {
      auto next = co_await input->receive();
      if (!next) co_return;
      auto bytes = encode_vnc_input(*next, state, size->load());
      if (bytes.empty()) continue;
      auto guard = co_await lock.lock();
      if (!co_await write_all(*stream, bytes)) co_return;
    }
  };
  co_await (requests() || inputs());
}

}  // namespace qfh::vnc
