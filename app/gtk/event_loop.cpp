/*
 * Queues work on the GLib main loop, and keeps repeating timers whose GSources are tracked under a
 * mutex so that stop can destroy them all. Each pending source keeps one reference in pending_,
 * and that reference is given up once, either by forget when the task ends or by stop.
 */
#include "gtk/event_loop.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tallowmarch::app {

// The task lives on the heap, owned by the idle source; the destroy callback deletes it after its
// one run, or unrun when the source is destroyed.
void on_event_loop(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct LoopTimers::Timer {
  LoopTimers* owner;
  GSource* source;
  std::function<bool()> task;
};

void LoopTimers::repeat(std::chrono::milliseconds interval, std::function<bool()> task) {
  // A negative interval becomes 0 and one above the guint range becomes its maximum: -5 ms fires
  // on the next idle pass.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(interval.count(), 0,
                                                             std::numeric_limits<guint>::max());
  // A refused task is destroyed with the parameter, after the lock is given up.
  std::lock_guard lock(lock_);
  if (stopped_) return;
  // The creation reference of the source is the one pending_ holds; attaching adds the context's
  // own.
  GSource* source = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(source, &LoopTimers::fire, new Timer{this, source, std::move(task)},
                        [](gpointer timer) { delete static_cast<Timer*>(timer); });
  // Listed before it can fire, so that its end always finds it here.
  pending_.insert(source);
  g_source_attach(source, nullptr);
}

gboolean LoopTimers::fire(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  // True keeps the timer repeating; false ends it and gives up the reference pending_ held.
  if (timer->task()) return G_SOURCE_CONTINUE;
  timer->owner->forget(timer->source);
  return G_SOURCE_REMOVE;
}

void LoopTimers::forget(GSource* source) {
  {
    std::lock_guard lock(lock_);
    // When stop has already swapped the set out, stop owns that reference, which keeps it from
    // being given up twice.
    if (pending_.erase(source) == 0) return;  // taken by stop
  }
  g_source_unref(source);
}

void LoopTimers::stop() {
  std::set<GSource*> pending;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    // Taking the whole set under the lock and destroying outside it keeps the lock free while GLib
    // destroys the sources and deletes their Timer records.
    pending.swap(pending_);
  }
  for (GSource* source : pending) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

}  // namespace tallowmarch::app
