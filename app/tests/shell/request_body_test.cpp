// The body of a raw command as the shell reads it from the page's request: whole, or a failure
// that keeps nothing of what came before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <gio/gio.h>

#include "shell/shell.hpp"

namespace {

// A stream that gives `before` bytes, then fails as a request whose page went away.
struct FailingStream {
  GInputStream parent;
  gsize before;
};
struct FailingStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(FailingStream, failing_stream, G_TYPE_INPUT_STREAM)

gssize failing_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                           GError** error) {
  auto* self = reinterpret_cast<FailingStream*>(stream);
  if (self->before == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the page went away");
    return -1;
  }
  const gsize n = std::min(count, self->before);
  std::memset(buffer, 'x', n);
  self->before -= n;
  return static_cast<gssize>(n);
}

void failing_stream_class_init(FailingStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = failing_stream_read;
}
void failing_stream_init(FailingStream* self) { self->before = 0; }

GInputStream* failing_stream_new(gsize before) {
  auto* s = static_cast<FailingStream*>(g_object_new(failing_stream_get_type(), nullptr));
  s->before = before;
  return G_INPUT_STREAM(s);
}

TEST(RequestBody, WholeOrNothing) {
  const std::string big(200000, 'b');  // more than one read
  struct Case {
    const char* name;
    GInputStream* stream;
    std::optional<std::string> body;  // none: the read fails
  } cases[] = {
      {"a short body", g_memory_input_stream_new_from_data("abc", 3, nullptr), "abc"},
      {"an empty body", g_memory_input_stream_new_from_data("", 0, nullptr), ""},
      {"a long body",
       g_memory_input_stream_new_from_data(big.data(), static_cast<gssize>(big.size()), nullptr),
       big},
      {"a failure after some bytes", failing_stream_new(70000), std::nullopt},
      {"a failure at once", failing_stream_new(0), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = qfh::shell::read_request_body(c.stream);
    g_object_unref(c.stream);
    if (c.body) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(std::string(read->begin(), read->end()), *c.body);
    } else {
      ASSERT_FALSE(read) << read->size() << " bytes taken as the body";
      EXPECT_EQ(read.error(), "cannot read the request body: the page went away");
    }
  }
}

}  // namespace
