#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace tallowmarch::app {

// Decides what the view asks in its "decide-policy" signal, with that
// signal's result. Only documents of the page origin load in the view; a web
// address the player follows goes to `open_external` (when set), every other
// navigation is refused.
gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           const std::function<void(std::string)>& open_external);

}  // namespace tallowmarch::app
