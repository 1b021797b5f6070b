#include "bridge/sign_in.hpp"

#include <exception>
#include <thread>

#include "config/loopback.hpp"

namespace tallowmarch::app {

std::optional<Result<SigningIn>> sign_in_blocking_wait(sync::Receiver<Result<SigningIn>>& replies,
                                                       std::chrono::nanoseconds wait) {
  auto reply = replies.recv_until(std::chrono::steady_clock::now() + wait);
  if (!reply) return std::nullopt;
  return *std::move(reply);
}

bool sign_in_address_allowed(std::string_view url) {
  // A line break or NUL would hand the browser another address than the
  // one checked here, or cut it short.
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return false;
  }
  return url.starts_with("https://") || is_loopback_http(url);
}

PageReply answer_sign_in(const std::optional<Result<SigningIn>>& reply, UrlOpener& opener) {
  if (!reply) return std::unexpected(std::string(kBusyText));
  if (!*reply) return std::unexpected((*reply).error().display());
  const std::string& url = (*reply)->url;
  if (!sign_in_address_allowed(url)) {
    return std::unexpected("The site sent an unexpected sign-in page: " + url);
  }
  if (auto opened = opener.open(url); !opened) return std::unexpected(opened.error());
  return "null";
}

void sign_in(std::shared_ptr<const Shared> shared, std::shared_ptr<UrlOpener> opener,
             Responder respond, std::chrono::nanoseconds wait) {
  // Later calls wait for the answer of the one in flight: one device code,
  // one browser, one thread however often the page asks.
  if (!shared->join_sign_in(std::move(respond))) return;
  respond = [shared](PageReply reply) { shared->finish_sign_in(reply); };
  auto [reply_sender, replies] = sync::channel<Result<SigningIn>>();
  shared->send(Command{Command::SignIn{std::move(reply_sender)}});
  try {
    std::thread([replies = std::move(replies), opener, respond, wait]() mutable {
      std::optional<Result<SigningIn>> reply;
      try {
        // The reply channel closes before the page is answered: a reply that
        // comes after the wait finds nobody waiting for it.
        auto receiver = std::move(replies);
        reply = sign_in_blocking_wait(receiver, wait);
      } catch (const std::exception& e) {
        respond(std::unexpected(std::string(e.what())));
        return;
      }
      respond(answer_sign_in(reply, *opener));
    }).detach();
  } catch (const std::system_error& e) {
    respond(std::unexpected(std::string(e.what())));
  }
}

}  // namespace tallowmarch::app
