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

void sign_in(const Shared& shared, std::shared_ptr<UrlOpener> opener, Responder respond,
             std::chrono::nanoseconds wait) {
  auto [reply_sender, replies] = sync::channel<Result<SigningIn>>();
  shared.send(Command{Command::SignIn{std::move(reply_sender)}});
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
