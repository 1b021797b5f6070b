#include "bridge/sign_in.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include <tallowmarch/log.hpp>

#include "config/log_targets.hpp"
#include "config/loopback.hpp"

namespace tallowmarch::app {
namespace {

// One sign-in waiting for the worker, as its timer holds it.
struct SignInWait {
  std::shared_ptr<const Shared> shared;
  std::shared_ptr<UrlOpener> opener;
  std::optional<sync::Receiver<Result<SigningIn>>> replies;
  std::chrono::steady_clock::time_point deadline;
};

// The timer's task: false once every caller has been answered.
bool look_again(SignInWait& wait) {
  PageReply answer;
  try {
    auto reply =
        look_for_sign_in_reply(*wait.replies, wait.deadline, std::chrono::steady_clock::now());
    if (!reply) return true;
    // The reply channel closes before the page is answered: a reply that
    // comes after the wait finds nobody waiting for it.
    wait.replies.reset();
    answer = answer_sign_in(*reply, *wait.opener);
  } catch (const std::exception& e) {
    // Thrown out of the event loop it would end the program.
    wait.replies.reset();
    answer = std::unexpected(std::string(e.what()));
  }
  wait.shared->finish_sign_in(answer);
  return false;
}

}  // namespace

std::optional<SignInReply> look_for_sign_in_reply(sync::Receiver<Result<SigningIn>>& replies,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::chrono::steady_clock::time_point now) {
  auto reply = replies.try_recv();
  if (reply) return SignInReply(*std::move(reply));
  if (reply.error() == sync::RecvError::Closed || now >= deadline) return SignInReply();
  return std::nullopt;
}

bool sign_in_address_allowed(std::string_view url) {
  // A line break or NUL would hand the browser another address than the
  // one checked here, or cut it short.
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return false;
  }
  return url.starts_with("https://") || is_loopback_http(url);
}

PageReply answer_sign_in(const SignInReply& reply, UrlOpener& opener) {
  if (!reply) return std::unexpected(std::string(kBusyText));
  if (!*reply) return std::unexpected((*reply).error().display());
  const std::string& url = (*reply)->url;
  if (!sign_in_address_allowed(url)) {
    return std::unexpected("The site sent an unexpected sign-in page: " + url);
  }
  if (auto opened = opener.open(url); !opened) {
    // The page shows the address to open by hand; the log says why it has to.
    log::warn(log_target::kShell,
              fmt::format("couldn't open the sign-in page in the browser: {}", opened.error()));
    return std::unexpected(opened.error());
  }
  return "null";
}

void sign_in(std::shared_ptr<const Shared> shared, std::shared_ptr<UrlOpener> opener,
             EventLoop& loop, Responder respond, std::chrono::nanoseconds wait) {
  // Later calls wait for the answer of the one in flight: one device code,
  // one browser, one timer however often the page asks.
  if (!shared->join_sign_in(std::move(respond))) return;
  auto [reply_sender, replies] = sync::channel<Result<SigningIn>>();
  shared->send(Command{Command::SignIn{std::move(reply_sender)}});
  // Shared, because a timer's task is copyable and the receiving end is not.
  auto waiting = std::make_shared<SignInWait>(
      SignInWait{shared, std::move(opener), std::move(replies),
                 std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)});
  try {
    loop.repeat(kSignInPoll, [waiting] { return look_again(*waiting); });
  } catch (const std::exception& e) {
    shared->finish_sign_in(std::unexpected(std::string(e.what())));
  }
}

}  // namespace tallowmarch::app
