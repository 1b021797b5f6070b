/*
 * Decides each WebKit navigation in the view. Addresses of the page's own scheme load in place,
 * and everything else is ignored. A web address the user followed by a gesture is passed to
 * open_external, and any other refusal is logged at debug level.
 */
#include "gtk/navigation.hpp"

#include <fmt/format.h>

#include <string_view>

#include <tallowmarch/log.hpp>

#include "config/log_targets.hpp"
#include "gtk/page_scheme.hpp"

namespace tallowmarch::app {
namespace {

constexpr std::string_view kLogTarget = log_target::kShell;

}  // namespace

gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           const std::function<void(std::string)>& open_external) {
  // What to do with a response (show it or download it) stays the view's own default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only an in-place navigation may load a page address; a new-window request, even for a page
  // address, is ignored like any other.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool web_address = uri.starts_with("https://") || uri.starts_with("http://");
  if (web_address && webkit_navigation_action_is_user_gesture(action) && open_external) {
    open_external(uri);
  } else {
    tallowmarch::log::debug(kLogTarget, fmt::format("navigation to {} refused", uri));
  }
  // TRUE tells WebKit the decision was made here.
  return TRUE;
}

}  // namespace tallowmarch::app
