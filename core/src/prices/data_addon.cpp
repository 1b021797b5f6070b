/*
 * Turns market price tables into the data addon's two files and puts them into an AddOns folder.
 * render_data_lua builds the Data.lua text from the markets whose key is valid, sorted by key, and
 * install_data_addon writes the fixed .toc text and that text through write_if_changed.
 * write_if_changed skips a file whose remembered stamp or whose bytes already match, and otherwise
 * replaces it whole with platform::write_atomic. The stamps kept in DataAddonStamps let repeated
 * installs avoid reading unchanged files.
 */
#include "prices/data_addon.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/file_kind.hpp"
#include "platform/write_atomic.hpp"
#include "prices/prices.hpp"

namespace tallowmarch::prices {

namespace {

constexpr std::string_view kToc =
    "## Interface: 16001\n"
    "## Title: Tallowmarch Data\n"
    "## Notes: Network prices for Tallowmarch. The Tallowmarch app keeps this up to date.\n"
    "## Author: kelvo\n"
    "## Version: app\n"
    "\n"
    "Data.lua\n";
static_assert(kToc.size() == 175);

// The game reads the data addon's files as whatever user runs it.

template <typename Int>
void append_integer(std::string& out, Int i) {
  // Formats into a buffer of its own, so only the digits are appended to `out`.
  const fmt::format_int text(i);
  out.append(text.data(), text.size());
}

void append_sold_per_day(std::string& out, double d) {
  // fmt's fixed-precision output is correctly rounded from the double's exact
  // binary value with ties to even, and never uses an exponent.
  const size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{:.2f}", d);
  while (out.size() > start && out.back() == '0') out.pop_back();
  // With the zeros gone, a bare point goes too: 1.5 gives "1.50" then "1.5"; 2.0 gives "2.00",
  // then "2.", then "2"; 1.005 lies just below 1.005 in binary, so it gives "1.00" and ends as
  // "1"; -0.0 gives "-0.00" and ends as "-0".
  if (out.size() > start && out.back() == '.') out.pop_back();
  if (out.size() == start) out.push_back('0');
}

void append_optional(std::string& out, const std::optional<uint64_t>& u) {
  // An absent value writes nothing, leaving an empty field between the commas.
  if (u) append_integer(out, *u);
}

}  // namespace

std::string_view data_addon_toc() {
  return kToc;
}

std::string sold_per_day_text(double d) {
  std::string out;
  append_sold_per_day(out, d);
  return out;
}

namespace {

// The pointers point into `markets`, so they stay good only while its storage lives unchanged.
std::vector<const MarketPrices*> references(std::span<const MarketPrices> markets) {
  std::vector<const MarketPrices*> all;
  all.reserve(markets.size());
  for (const auto& m : markets) all.push_back(&m);
  return all;
}

}  // namespace

std::vector<const MarketPrices*> valid_markets(std::span<const MarketPrices* const> markets) {
  std::vector<const MarketPrices*> valid;
  for (const auto* m : markets) {
    // List order is kept; no pointer may be null, since its key is read unchecked.
    if (valid_market_key(m->key)) valid.push_back(m);
  }
  return valid;
}

std::vector<const MarketPrices*> valid_markets(std::span<const MarketPrices> markets) {
  return valid_markets(references(markets));
}

std::string render_data_lua(int64_t generated, std::span<const MarketPrices> markets) {
  return render_data_lua(generated, references(markets));
}

std::string render_data_lua(int64_t generated, std::span<const MarketPrices* const> markets) {
  size_t rows = 0;
  for (const auto* m : markets) rows += m->rows.size();
  std::string out;
  // A size estimate so the string seldom regrows; rows of markets later dropped as invalid are
  // counted too. For 1000 rows it reserves 28256 bytes.
  out.reserve(256 + 28 * rows);

  out +=
      "-- Written by the Tallowmarch app. Any change here is replaced on the next update.\n"
      "TallowmarchAppData = {\n"
      "  format = 1,\n"
      "  generated = ";
  append_integer(out, generated);
  out +=
      ",\n"
      "  markets = {\n";

  auto valid = valid_markets(markets);
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, like memcmp.
  std::stable_sort(valid.begin(), valid.end(),
                   [](const MarketPrices* a, const MarketPrices* b) { return a->key < b->key; });
  for (const MarketPrices* m : valid) {
    out += "    [\"";
    out += m->key;
    out += "\"] = { t = ";
    append_integer(out, m->generated);
    out += ", rows = [[\n";
    // One line per row inside a Lua long string: key, value, min, qty and sold_per_day joined by
    // commas, an absent one left empty, as in "123,450,,7,1.5".
    for (const PriceRow& row : m->rows) {
      out += row.key;
      out.push_back(',');
      append_optional(out, row.value);
      out.push_back(',');
      append_optional(out, row.min);
      out.push_back(',');
      append_optional(out, row.qty);
      out.push_back(',');
      if (row.sold_per_day) append_sold_per_day(out, *row.sold_per_day);
      out.push_back('\n');
    }
    out += "]] },\n";
  }
  out +=
      "  },\n"
      "}\n";
  return out;
}

std::vector<std::filesystem::path> data_addon_targets(std::span<const GameInstall> installs) {
  std::vector<std::filesystem::path> targets;
  for (const auto& install : installs) {
    if (install.addon) targets.push_back(install.path / "Interface" / "AddOns");
  }
  return targets;
}

Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  std::optional<platform::FileStamp> unknown;
  return write_if_changed(path, bytes, unknown);
}

Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view bytes,
                              std::optional<platform::FileStamp>& known) {
  // A stamp unchanged since the last write or check stands for the wanted bytes, so the file is
  // not read; this holds only if the caller dropped `known` when `bytes` changed.
  if (known && platform::file_stamp(path) == known) return false;
  // Cleared before anything can fail, so an error return leaves no stamp that could later vouch
  // for bytes the file may not hold.
  known.reset();
  const bool write = !platform::regular_file_holds(path, bytes);
  if (write) {
    // Readable by everyone: the game reads the data addon's files as
    // whatever user runs it.
    if (auto r = platform::write_atomic(path, bytes, platform::FileAccess::Everyone); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Taken after the write or the check, so the next call with the same bytes can skip reading.
  known = platform::file_stamp(path);
  return write;
}

void remove_leftovers(const std::filesystem::path& addons, std::chrono::seconds min_age) {
  const auto dir = addons / kDataAddonFolder;
  if (!platform::is_symlink(dir)) platform::remove_leftover_temporaries(dir, min_age);
}

Result<DataAddonChange> install_data_addon(const std::filesystem::path& addons,
                                           std::string_view data_lua) {
  // Empty stamps on each call, so both files are read and compared.
  DataAddonStamps unknown;
  return install_data_addon(addons, data_lua, unknown);
}

Result<DataAddonChange> install_data_addon(const std::filesystem::path& addons,
                                           std::string_view data_lua, DataAddonStamps& known) {
  const auto dir = addons / kDataAddonFolder;
  // A link the player put there is theirs: never written through. A folder
  // that cannot be examined counts as no link.
  if (platform::is_symlink(dir)) return DataAddonChange::Unchanged;

  const auto toc_path = dir / (std::string(kDataAddonFolder) + ".toc");
  const auto data_path = dir / "Data.lua";
  std::error_code ec;
  // Checked before create_directories, so a folder made now, or one missing either file, reports
  // Installed. One error_code serves every check, and a check that fails reads as false.
  const bool was_complete = std::filesystem::is_directory(dir, ec) &&
                            std::filesystem::is_regular_file(toc_path, ec) &&
                            std::filesystem::is_regular_file(data_path, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreError::Io(dir, ec));

  // The .toc goes first; a failure there returns before Data.lua is touched.
  auto toc = write_if_changed(toc_path, kToc, known.toc);
  if (!toc) return std::unexpected(std::move(toc.error()));
  auto data = write_if_changed(data_path, data_lua, known.data);
  if (!data) return std::unexpected(std::move(data.error()));

  if (!was_complete) return DataAddonChange::Installed;
  // In a folder that was complete, either file rewritten means Updated.
  return *toc || *data ? DataAddonChange::Updated : DataAddonChange::Unchanged;
}

}  // namespace tallowmarch::prices
