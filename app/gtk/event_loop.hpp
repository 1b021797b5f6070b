#pragma once

#include <functional>

namespace tallowmarch::app {

// Runs `task` from the GLib main loop, whichever thread calls: always queued,
// never run in place. (g_main_context_invoke would run it on the calling
// thread whenever no loop holds the default context, e.g. before the loop
// runs or after it stopped.)
void on_event_loop(std::function<void()> task);

}  // namespace tallowmarch::app
