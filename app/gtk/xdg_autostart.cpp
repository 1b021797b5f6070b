/*
 * Keeps the user's autostart desktop entry, `<config_home>/autostart/<application id>.desktop`.
 * `enable` writes a fresh entry whose Exec line is quoted by `desktop_exec_argument`, and
 * `disable` removes it. `is_enabled` counts a missing or unparsable file, a missing Exec,
 * `Hidden=true` or `X-GNOME-Autostart-enabled=false` as off. `follow_executable` rewrites an
 * enabled entry whose Exec program is not the current executable.
 */
#include "gtk/xdg_autostart.hpp"

#include <glib.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/identity.hpp"

namespace tallowmarch::app {
namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

// The characters that the desktop-entry format reserves in Exec arguments.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Wraps an errno value as a generic-category error code tied to `path`.
CoreError os_error(const std::filesystem::path& path, int errnum) {
  return CoreError::Io(path, std::error_code(errnum, std::generic_category()));
}

// GLib's own text already names the file and the system's error.
CoreError glib_error(const GError* error) {
  return CoreError::Message(error->message);
}

// Each argument is quoted on its own and joined with single spaces after the executable.
std::string exec_line(const std::filesystem::path& executable,
                      const std::vector<std::string>& arguments) {
  std::string line = desktop_exec_argument(executable.native());
  for (const std::string& argument : arguments) {
    line += ' ';
    line += desktop_exec_argument(argument);
  }
  return line;
}

// A boolean key that is absent or not a boolean counts as its default.
bool key_is(GKeyFile* file, const char* key, bool value) {
  g_autoptr(GError) error = nullptr;
  const bool read = g_key_file_get_boolean(file, kGroup, key, &error);
  return error == nullptr && read == value;
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable,
                           std::vector<std::string> arguments)
    : entry_(std::move(config_home) / "autostart" / (std::string(kApplicationId) + ".desktop")),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

Result<void> XdgAutostart::enable() {
  const std::filesystem::path folder = entry_.parent_path();
  // New folders get mode 0700; folders that already exist keep their modes. GLib reports a failure
  // through errno.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
    return std::unexpected(os_error(folder, errno));

  g_autoptr(GKeyFile) file = g_key_file_new();
  g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE,
                        G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME,
                        std::string(kProductName).c_str());
  g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_COMMENT,
                        std::string(kDescription).c_str());
  g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC,
                        exec_line(executable_, arguments_).c_str());
  g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_ICON,
                        std::string(kApplicationId).c_str());
  g_autoptr(GError) error = nullptr;
  // The file holds only the keys set above, so saving replaces any other keys the old entry had.
  if (!g_key_file_save_to_file(file, entry_.c_str(), &error)) {
    return std::unexpected(glib_error(error));
  }
  return {};
}

Result<void> XdgAutostart::disable() {
  std::error_code code;
  // A missing entry is not an error for `std::filesystem::remove`, so disabling twice succeeds.
  std::filesystem::remove(entry_, code);
  if (code) return std::unexpected(CoreError::Io(entry_, code));
  return {};
}

Result<bool> XdgAutostart::is_enabled() const {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  // No file, or a file that does not parse as a key file, means off rather than failure; other
  // load errors, such as a read refused by the system, are returned.
  if (!g_key_file_load_from_file(file, entry_.c_str(), G_KEY_FILE_NONE, &error)) {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
        error->domain == G_KEY_FILE_ERROR) {
      return false;
    }
    return std::unexpected(glib_error(error));
  }
  if (!g_key_file_has_key(file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr)) return false;
  return !key_is(file, G_KEY_FILE_DESKTOP_KEY_HIDDEN, true) &&
         !key_is(file, "X-GNOME-Autostart-enabled", false);
}

// Only the program is compared, not the arguments: an entry running "/old/app" is rewritten when
// `executable_` is "/new/app", but one that differs only in its arguments is left as it is.
Result<void> XdgAutostart::follow_executable() {
  auto on = is_enabled();
  if (!on) return std::unexpected(on.error());
  if (!*on) return {};
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, entry_.c_str(), G_KEY_FILE_NONE, &error)) {
    return std::unexpected(glib_error(error));
  }
  g_autofree char* exec = g_key_file_get_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  int argc = 0;
  g_auto(GStrv) argv = nullptr;
  // The Exec key's quoting is the shell's double-quote subset; a line that
  // does not parse cannot start this program either.
  const bool ours = exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) &&
                    argc > 0 && std::filesystem::path(argv[0]) == executable_;
  if (ours) return {};
  return enable();
}

std::filesystem::path user_config_folder() {
  return std::filesystem::path(g_get_user_config_dir());
}

// Quotes when the argument is empty or has a reserved character, and always doubles '%': "my
// file%" becomes "\"my file%%\"", "a$b" becomes "\"a\\$b\"", and "--hidden" stays as it is.
std::string desktop_exec_argument(std::string_view argument) {
  const bool quote =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (const char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

}  // namespace tallowmarch::app
