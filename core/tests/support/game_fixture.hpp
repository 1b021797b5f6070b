#pragma once

// A game laid out as inside a Wine prefix in a temporary folder, and helpers
// to write the addon's saved-variables files with scans in both encodings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tempdir.hpp"

namespace tallowmarch::test {

// One auction line of a scan, as the addon writes it in CSV.
struct AuctionLine {
  std::string key;  // "item" or "item:variant"
  uint32_t count = 1;
  uint64_t buyout = 0;
  uint64_t min_bid = 0;
  unsigned time_left = 0;
};

std::string scan_csv(const std::vector<AuctionLine>& lines);
// Raw DEFLATE, then standard base64.
std::string deflate_base64(std::string_view bytes);

struct ScanSpec {
  std::string id;
  std::string market = "EU-Kazzak-Horde";
  std::string kind = "full";
  int64_t time = 0;
  int64_t auctions = 0;
  std::string encoding = "csv";
  std::string data;
  std::string version = "11.0.7";
  int64_t build = 58238;
  int64_t interface = 110007;
  std::optional<int> region_id;
};

// The Lua source of a saved-variables file with TallowmarchExport set.
std::string export_lua(std::optional<int64_t> written, const std::string& addon,
                       const std::vector<ScanSpec>& scans);

class GameFixture {
 public:
  // A fresh folder holding a Wine prefix whose C: drive is linked in
  // dosdevices/.
  GameFixture();
  // The same inside `parent`, e.g. on a file system of the test's own.
  explicit GameFixture(const std::filesystem::path& parent);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path prefix() const { return dir_ / "prefix"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path game_root() const;
  // The fixed game roots of a system with WINEPREFIX at prefix() and none of
  // the ProgramFiles variables: game_root() is one of them.
  std::vector<std::filesystem::path> game_roots() const;

  // <game root>/<flavor>, with the addon's TOC when `addon`.
  std::filesystem::path make_install(const std::string& flavor = "_retail_", bool addon = true);
  // <install>/WTF/Account/<account>/SavedVariables/Tallowmarch.lua
  std::filesystem::path saved_variables(const std::filesystem::path& install,
                                        const std::string& account) const;
  std::filesystem::path write_saved_variables(const std::filesystem::path& install,
                                              const std::string& account, const std::string& lua);

 private:
  TempDir dir_;
};

}  // namespace tallowmarch::test
