#include "core/app_handle.hpp"

#include <utility>

namespace qfh::app {

base::Task<OpenDialogAnswer> ask_open_file(AppHandle& app, OpenDialogRequest request) {
  auto ex = co_await base::asio::this_coro::executor;
  auto [sender, receiver] = base::OneShot<OpenDialogAnswer>::make(ex);
  auto shared_sender = std::make_shared<base::OneShot<OpenDialogAnswer>::Sender>(std::move(sender));
  app.open_file_dialog(std::move(request), [shared_sender](OpenDialogAnswer answer) {
    shared_sender->send(std::move(answer));
  });
  shared_sender.reset();  // only the dialog's callback keeps the sending side now
  auto answer = co_await receiver.receive();
  if (!answer) co_return std::unexpected(std::string("channel closed"));
  co_return std::move(*answer);
}

}  // namespace qfh::app
