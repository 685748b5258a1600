// A program on the real shell (windows, embedded front-end, bridge) whose commands let the
// system test drive events, binary channels, raw-body calls and window operations from the
// page.
//   qfh-shell-harness [--automation] [--label <window label>]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "qfh/base/bytes.hpp"
#include "harness_session.hpp"
#include "shell/shell.hpp"

using qfh::shell::Json;

namespace {

constexpr std::size_t kHoldBackBytes = 16 * 1024 * 1024;

std::string sha256_hex(qfh::base::ByteView data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return qfh::base::to_hex({md, len});
}

// Deterministic bytes, so both ends can check the same content.
struct Pattern {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      out[i] = static_cast<std::uint8_t>(s);
    }
  }
};

Json monitor_json(const std::optional<qfh::shell::MonitorGeometry>& m) {
  if (!m) return nullptr;
  return Json{
      {"x", m->x}, {"y", m->y}, {"width", m->width}, {"height", m->height}, {"scale", m->scale}};
}

// One window operation: {op, label, …}; answers what the shell answered.
Json window_op(qfh::shell::Shell& shell, const Json& a) {
  const auto op = a.at("op").get<std::string>();
  const auto label = a.value("label", std::string());
  if (op == "create") {
    qfh::shell::WindowConfig c;
    c.label = label;
    c.url = "index.html";
    c.title = a.at("title").get<std::string>();
    c.width = a.at("width").get<int>();
    c.height = a.at("height").get<int>();
    if (a.contains("x"))
      c.position = qfh::shell::WindowPoint{a.at("x").get<int>(), a.at("y").get<int>()};
    c.decorated = a.value("decorated", true);
    c.resizable = a.value("resizable", true);
    c.closable = a.value("closable", true);
    c.minimizable = a.value("minimizable", true);
    c.maximizable = a.value("maximizable", true);
    c.always_on_top = a.value("always_on_top", false);
    c.focused = a.value("focused", true);
    auto made = shell.create_window(c);
    return made ? Json(true) : Json(made.error());
  }
  if (op == "size")
    return shell.set_inner_size(label, a.at("width").get<int>(), a.at("height").get<int>());
  if (op == "move") return shell.set_position(label, {a.at("x").get<int>(), a.at("y").get<int>()});
  if (op == "attention") {
    return shell.request_attention(label, a.at("critical").get<bool>()
                                              ? qfh::shell::AttentionKind::Critical
                                              : qfh::shell::AttentionKind::Informational);
  }
  if (op == "focus") return shell.focus_window(label);
  if (op == "close") return shell.close_window(label);
  if (op == "monitors")
    return Json{{"primary", monitor_json(shell.primary_monitor())},
                {"of", monitor_json(shell.monitor_of(label))}};
  return Json("unknown op");
}

harness::ScriptedSession session;

bool handle(qfh::shell::Shell& shell, qfh::shell::Call& call) {
  const Json* args = std::get_if<Json>(&call.payload);
  if (args && session.handle(shell, call, *args)) return true;
  if (call.name == "harness_window") {
    call.reply.resolve(window_op(shell, *args));
    return true;
  }
  if (call.name == "harness_emit") {
    std::optional<std::string> window;
    if (args->contains("window")) window = (*args)["window"].get<std::string>();
    shell.emit((*args)["name"].get<std::string>(), (*args)["payload"], window);
    call.reply.resolve(nullptr);
    return true;
  }
  if (call.name == "harness_stream") {
    auto channel = shell.bridge().channel(call.window, (*args)["channel"]);
    if (!channel) {
      call.reply.reject(channel.error());
      return true;
    }
    auto size = (*args)["size"].get<std::size_t>();
    auto chunk = (*args)["chunk"].get<std::size_t>();
    // The producer runs off the window thread, as session code would.
    std::thread([ch = *channel, size, chunk, reply = std::move(call.reply)]() mutable {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      Pattern pattern;
      qfh::base::Bytes buf(chunk);
      std::size_t sent = 0;
      while (sent < size) {
        std::size_t n = std::min(chunk, size - sent);
        pattern.fill(buf.data(), n);
        EVP_DigestUpdate(md, buf.data(), n);
        while (ch->is_open() && ch->queued_bytes() > kHoldBackBytes) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ch->send({buf.data(), n})) break;
        sent += n;
      }
      unsigned char out[32];
      unsigned len = 0;
      EVP_DigestFinal_ex(md, out, &len);
      EVP_MD_CTX_free(md);
      ch->close();
      if (sent < size) {
        reply.reject("the page closed the channel");
        return;
      }
      reply.resolve(Json{{"bytes", sent}, {"sha256", qfh::base::to_hex({out, len})}});
    }).detach();
    return true;
  }
  if (call.name == "harness_pick_files") {
    auto* dialogs = shell.dialogs();
    if (!dialogs) return false;
    dialogs->pick_files(
        (*args)["title"].get<std::string>(), true,
        [reply = std::move(call.reply)](std::optional<std::vector<std::string>> paths) mutable {
          if (paths)
            reply.resolve(*paths);
          else
            reply.resolve(nullptr);
        });
    return true;
  }
  if (call.name == "harness_raw") {
    auto* raw = std::get_if<qfh::shell::RawBody>(&call.payload);
    if (!raw) {
      call.reply.reject("a raw body was expected");
      return true;
    }
    Json headers = Json::object();
    for (const auto& [k, v] : raw->headers) headers[k] = v;
    call.reply.resolve(Json{
        {"size", raw->bytes.size()}, {"sha256", sha256_hex(raw->bytes)}, {"headers", headers}});
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string label = "main";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--label") label = argv[i + 1];
  }
  qfh::shell::Context ctx;
  ctx.config = {"QuillFernHarbor",
                "0.2.15",
                "com.quillfernharbor.harness",
                {{label, "index.html", "QFH harness", 1040, 740, 900, 640, true}}};
  ctx.assets = qfh::shell::embedded_assets();
  qfh::shell::Shell* app = nullptr;
  qfh::shell::ShellBuilder builder;
  builder.dialog().invoke_handler([&app](qfh::shell::Call& call) {
    if (!std::holds_alternative<Json>(call.payload) && call.name != "harness_raw") return false;
    return handle(*app, call);
  });
  auto built = builder.build(std::move(ctx), argc, argv);
  if (!built) {
    std::fprintf(stderr, "harness: %s\n", built.error().c_str());
    return 1;
  }
  auto shell = std::move(std::get<std::unique_ptr<qfh::shell::Shell>>(*built));
  app = shell.get();
  return shell->run();
}
