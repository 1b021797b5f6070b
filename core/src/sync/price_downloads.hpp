#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "install/install.hpp"
#include "prices/data_addon.hpp"
#include "sync/engine_core.hpp"
#include "sync/site_session.hpp"

namespace tallowmarch::sync {

// The network's prices on their way into the game: the market index and
// price files kept in the state, and the data addon written from them.
class PriceDownloads {
 public:
  // Fetches the index and every changed price file when signed in, at most
  // every 600 seconds and not within 60 seconds of a failed check, unless
  // `force`.
  void download(EngineCore& core, SiteSession& session, int64_t now, bool force);
  // Writes the cached prices into every install that has the addon.
  void write_data_addon(EngineCore& core, const std::vector<GameInstall>& installs, int64_t now);

  // AddOns folders the data addon was newly installed into while running.
  const std::vector<std::filesystem::path>& new_addon_dirs() const { return new_addon_dirs_; }

 private:
  int64_t retry_at_ = 0;
  std::vector<std::filesystem::path> new_addon_dirs_;
  // Data.lua as last rendered, whether the cached tables changed since (only
  // `download` changes them; the first pass renders what state.json held),
  // and per AddOns folder the stamps of the files known to hold it.
  std::string data_lua_;
  bool tables_changed_ = true;
  std::map<std::filesystem::path, prices::DataAddonStamps> addon_stamps_;
  // AddOns folders whose data addon was rid of leftover temporary files.
  std::set<std::filesystem::path> tidied_;
};

}  // namespace tallowmarch::sync
