#pragma once

// The data addon Tallowmarch_Data: a second addon in each game install whose
// Data.lua hands the network prices to the in-game addon.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tallowmarch/error.hpp>

#include "install/install.hpp"
#include "platform/file_stamp.hpp"
#include "prices/market_prices.hpp"

namespace tallowmarch {

// What installing into one AddOns folder did.
enum class DataAddonChange {
  Unchanged,  // both files already held the wanted bytes, or the folder is a link
  Updated,    // the folder was there and a file was rewritten
  Installed,  // the folder was created (the game needs a restart to load it)
};

namespace prices {

inline constexpr std::string_view kDataAddonFolder = "Tallowmarch_Data";

// The bytes of Tallowmarch_Data.toc.
std::string_view data_addon_toc();

// The whole Data.lua: the markets whose key is valid, in byte order of the
// key, each with its rows in stored order.
std::string render_data_lua(int64_t generated, std::span<const MarketPrices> markets);
// The same from references, so that the cached tables need not be copied.
std::string render_data_lua(int64_t generated, std::span<const MarketPrices* const> markets);

// `sold_per_day` as Data.lua writes it: two decimals rounded from the exact
// value (ties to even), trailing zeros and point removed, never an exponent.
std::string sold_per_day_text(double d);

// The markets whose key passes valid_market_key, in list order.
std::vector<const MarketPrices*> valid_markets(std::span<const MarketPrices> markets);
std::vector<const MarketPrices*> valid_markets(std::span<const MarketPrices* const> markets);

// <install>/Interface/AddOns of every install that has the addon, in order.
std::vector<std::filesystem::path> data_addon_targets(std::span<const GameInstall> installs);

// The stamps of one folder's data addon files as they were last written or
// found to hold the wanted bytes; they stand for those bytes only, so whoever
// keeps them drops them when the bytes change.
struct DataAddonStamps {
  std::optional<platform::FileStamp> toc;
  std::optional<platform::FileStamp> data;
};

// Writes Tallowmarch_Data into the AddOns folder `addons`, each file only when
// its bytes change. A Tallowmarch_Data that is a symbolic link is left alone.
// The addon counts as installed until both its files are there: a run cut
// short between them still asks for the game's restart.
Result<DataAddonChange> install_data_addon(const std::filesystem::path& addons,
                                           std::string_view data_lua);
// The same, taking a file whose stamp is still the one in `known` for holding
// the bytes without reading it, and keeping the new stamps there.
Result<DataAddonChange> install_data_addon(const std::filesystem::path& addons,
                                           std::string_view data_lua, DataAddonStamps& known);

// Removes the temporary files that interrupted writes left in the data addon
// of the AddOns folder `addons`, as platform::remove_leftover_temporaries
// does; a data addon that is a link is left alone.
void remove_leftovers(const std::filesystem::path& addons, std::chrono::seconds min_age);

// Writes `bytes` to `path` (replacing it whole, readable by everyone) unless
// the file already holds exactly those bytes. True when it wrote.
Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view bytes);
// The same, without reading a file whose stamp is still `known`; `known`
// becomes the stamp of the file that holds the bytes, or nothing.
Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view bytes,
                              std::optional<platform::FileStamp>& known);

}  // namespace prices
}  // namespace tallowmarch
