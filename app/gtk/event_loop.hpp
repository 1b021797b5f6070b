#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>

#include <glib.h>

namespace tallowmarch::app {

// Runs `task` from the GLib main loop, whichever thread calls: always queued,
// never run in place. (g_main_context_invoke would run it on the calling
// thread whenever no loop holds the default context, e.g. before the loop
// runs or after it stopped.)
void on_event_loop(std::function<void()> task);

// Timers on the GLib main loop that end with it. Once `stop` has run, no
// timer of these runs again: those pending are destroyed unrun, and later
// ones are refused, because after the loop the objects they reach may be
// gone. Every member may be used from any thread.
class LoopTimers {
 public:
  LoopTimers() = default;
  LoopTimers(const LoopTimers&) = delete;
  LoopTimers& operator=(const LoopTimers&) = delete;
  ~LoopTimers() { stop(); }

  // Runs `task` from the main loop every `interval` (the first time one
  // interval from now) until it returns false.
  void repeat(std::chrono::milliseconds interval, std::function<bool()> task);

  void stop();

 private:
  struct Timer;
  static gboolean fire(gpointer timer);
  void forget(GSource* source);

  std::mutex lock_;
  bool stopped_ = false;
  // One reference each, given up when the timer ends or at `stop`.
  std::set<GSource*> pending_;
};

}  // namespace tallowmarch::app
