/*
 * Opens a native file or folder chooser for a page call and answers it once from the dialog's
 * response. The arguments are checked first, and a shared flag lets only one chooser be open at a
 * time. The flag is cleared through a weak reference just before the answer, so it works even when
 * the FolderDialog is gone.
 */
#include "gtk/folder_dialog.hpp"

#include <string>
#include <utility>

#include "gtk/glib_string.hpp"
#include "gtk/page_bridge.hpp"

namespace tallowmarch::app {

void FolderDialog::open(GtkWindow* parent, const nlohmann::json& args, Responder respond) {
  const auto directory = args.find("directory");
  const auto title = args.find("title");
  // Absent keys are allowed and other keys ignored; a present key of the wrong type rejects the
  // call before any dialog exists.
  if ((directory != args.end() && !directory->is_boolean()) ||
      (title != args.end() && !title->is_string())) {
    respond(std::unexpected(std::string("dialog.open takes {directory: boolean, title: string}")));
    return;
  }
  // One at a time: each call would open another modal chooser on top.
  if (*open_) {
    respond(std::unexpected(std::string("A folder dialog is already open")));
    return;
  }
  const bool folder = directory != args.end() && directory->get<bool>();
  // Without a title the chooser gets an empty caption.
  const std::string caption = title != args.end() ? title->get<std::string>() : "";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      caption.c_str(), parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  *open_ = true;
  // The flag is reset before the reply, so a call made from within respond may open the next
  // chooser.
  Responder answer_and_close = [weak = std::weak_ptr(open_),
                                respond = std::move(respond)](PageReply reply) {
    if (auto open = weak.lock()) *open = false;
    respond(std::move(reply));
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
        Responder& answer = *static_cast<Responder*>(p);
        if (response != GTK_RESPONSE_ACCEPT) {
          // Cancel, close and every other response except accept answer the JSON text null.
          answer("null");
        } else {
          // A chosen place without a local path gives nullptr here, which the branch below turns
          // into a rejection.
          char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
          const bool local = chosen != nullptr;
          const std::string path = take_string(chosen);
          if (!local) {
            answer(std::unexpected(std::string("the chosen place is not a local folder")));
          } else if (g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
            answer(json_string(path));
          } else {
            answer(std::unexpected(std::string("the chosen path is not valid UTF-8")));
          }
        }
        // Releases the chooser created above, as its handler ran for this response.
        g_object_unref(dialog);
      }),
      new Responder(std::move(answer_and_close)),
      [](gpointer p, GClosure*) { delete static_cast<Responder*>(p); }, GConnectFlags{});
  // Showing does not block: open returns, and the answer comes from the response handler.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tallowmarch::app
