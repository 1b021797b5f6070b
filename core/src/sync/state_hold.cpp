/*
 * Keeps the player's added folders within bounds and handles a state.json that cannot be read.
 * add_path_refusal and drop_excess_paths apply the same two limits, path length and folder count:
 * the first to one new folder, the second to a whole loaded list. While the core holds an
 * unreadable file, check_state_file runs at the start of each pass. Once the player has changed a
 * setting, it moves the file aside. Otherwise it reads the file again and, if it now loads,
 * replaces the state, the session keeper and the client. held_text and reset_text give the
 * warnings for those two outcomes.
 */
#include "sync/state_hold.hpp"

#include <tallowmarch/command.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/private_folder.hpp"
#include "platform/write_atomic.hpp"
#include "state/state_read.hpp"
#include "sync/syncer.hpp"
#include "util/paths.hpp"

namespace tallowmarch {

namespace {

auto logger() {
  static auto l = log::get("tallowmarch_core::state");
  return l;
}

}  // namespace

// Length is checked before count, so a path that is too long is reported as such even when the
// list is already full. count is the number of folders already listed, and an addition is refused
// once it reaches kMaxAddedPaths.
std::optional<std::string> add_path_refusal(const std::filesystem::path& path, std::size_t count) {
  if (path.native().size() > kMaxPathLength) {
    return fmt::format("That folder's path is longer than {} characters; it was not added",
                       kMaxPathLength);
  }
  if (count >= kMaxAddedPaths) {
    return fmt::format("Tallowmarch keeps at most {} added folders; remove one to add another",
                       kMaxAddedPaths);
  }
  return std::nullopt;
}

namespace sync {

void tidy_data_folder(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // A missing or unreadable folder is left alone, and nothing is created here.
  if (!std::filesystem::is_directory(data_dir, ec)) return;
  if (const auto restricted = platform::restrict_folder(data_dir)) {
    logger()->warn("{}: others may write in it and that couldn't be changed: {}",
                   util::lossy_text(data_dir), restricted.message());
  }
  // One program runs per data folder, so any temporary file here is left
  // from a save that was cut short.
  platform::remove_leftover_temporaries(data_dir, std::chrono::seconds(0));
}

std::optional<std::string> drop_excess_paths(Settings& settings) {
  auto& paths = settings.paths;
  const size_t given = paths.size();
  // Paths that are too long are removed first, then the list is cut to its first kMaxAddedPaths
  // entries. If the limit were 20, then 25 paths with 2 too long would keep 20 and report 2 too
  // long.
  std::erase_if(paths, [](const auto& p) { return p.native().size() > kMaxPathLength; });
  const size_t too_long = given - paths.size();
  if (paths.size() > kMaxAddedPaths) paths.resize(kMaxAddedPaths);
  // An unchanged size means nothing was dropped, so no warning is given.
  if (paths.size() == given) return std::nullopt;
  const auto text = fmt::format(
      "Kept {} of the {} added folders in your settings ({} with a path longer than {} "
      "characters, at most {} in all)",
      paths.size(), given, too_long, kMaxPathLength, kMaxAddedPaths);
  return text;
}

std::string held_text(const std::string& problem) {
  return fmt::format(
      "Couldn't read your settings ({}): running on default settings, saving and sharing "
      "nothing until the file can be read or you change a setting",
      problem);
}

std::string reset_text(const std::string& problem, const std::filesystem::path& kept_as) {
  return fmt::format(
      "Your settings couldn't be read ({}) and were reset; the old file is kept as {}", problem,
      util::lossy_text(kept_as));
}

}  // namespace sync

void Syncer::check_state_file(int64_t now) {
  // Does nothing unless a file is held.
  if (!core_.held) return;
  const auto path = state_path(core_.data_dir);
  // Every setting command sets acted_while_held while the file is held, so any choice of the
  // player's leads to the file being moved aside here.
  if (core_.acted_while_held) {
    // The player has chosen anew: the old file goes aside, never overwritten.
    auto moved = state::set_aside(path);
    // If the move fails, held and acted_while_held both stay set, so the move is tried again on
    // the next pass.
    if (!moved) {
      core_.activity.warn(now, fmt::format("Couldn't move your unreadable settings aside ({}); "
                                           "nothing is saved until it can be",
                                           moved.error().message()));
      return;
    }
    core_.activity.warn(now, sync::reset_text(*core_.held, *moved));
    // With held cleared, the save at the end of the pass writes the current settings in full
    // instead of only the store.
    core_.held.reset();
    return;
  }
  // Still unreadable: the standing error, without a new entry each pass.
  if (auto bytes = state::read_bytes(path); !bytes && !state::not_a_state_file(bytes.error())) {
    core_.activity.set_error(sync::held_text(state::read_error_text(bytes.error())));
    return;
  }
  StateLoadReport report;
  State loaded = State::load(core_.data_dir, report);
  // The file can be read but still cannot be used, so the problem text is refreshed.
  if (report.held) {
    core_.held = report.problem;
    core_.activity.set_error(sync::held_text(*report.problem));
    return;
  }
  core_.held.reset();
  // The bounds are applied before the loaded state replaces the current one.
  if (auto dropped = sync::drop_excess_paths(loaded.settings)) core_.activity.warn(now, *dropped);
  core_.state = std::move(loaded);
  // The keeper and the client are rebuilt from the loaded settings, whose service addresses may
  // differ from the defaults used while the file was held.
  core_.keeper.load(core_.state, core_.data_dir);
  core_.api = api_for(core_.state.settings);
  // A problem without held means the load reset the file; kept_as is read whenever that is so.
  if (report.problem) {
    core_.activity.warn(now, sync::reset_text(*report.problem, *report.kept_as));
  } else {
    core_.activity.note(now, "Your settings could be read again");
  }
}

}  // namespace tallowmarch
