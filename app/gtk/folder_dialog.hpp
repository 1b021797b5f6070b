#pragma once

#include <memory>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "bridge/page_call.hpp"

namespace tallowmarch::app {

// The chooser behind "dialog.open": a file, or with `directory` a folder,
// picked in a modal dialog on the window. It answers the chosen path as a
// JSON string, or null when the player cancels. Event-loop thread.
class FolderDialog {
 public:
  // `args` is {directory?: boolean, title?: string}.
  void open(GtkWindow* parent, const nlohmann::json& args, Responder respond);

 private:
  // The open chooser holds it weakly: it may outlive the window.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
};

}  // namespace tallowmarch::app
