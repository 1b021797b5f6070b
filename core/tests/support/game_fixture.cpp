/*
 * Lays out a fake game install inside a Wine-style prefix in a temporary folder and produces the
 * text of the addon's saved-variables file. scan_csv and deflate_base64 give a scan's data in its
 * two encodings. export_lua wraps scans in a TallowmarchExport table, and write_saved_variables
 * puts that text under an install's account. game_roots runs the real root search with an
 * environment lookup that knows only this fixture's prefix, so the roots it returns cover installs
 * made by make_install.
 */
#include "game_fixture.hpp"

#include <sodium.h>
#include <zlib.h>

#include <stdexcept>

#include <fmt/format.h>

#include "platform/game_roots.hpp"

namespace tallowmarch::test {

std::string scan_csv(const std::vector<AuctionLine>& lines) {
  // The header names the columns in the order in which each AuctionLine's fields are written
  // below, one line per auction.
  std::string out = "key,count,buyout,minBid,timeLeft\n";
  for (const auto& l : lines) {
    out += fmt::format("{},{},{},{},{}\n", l.key, l.count, l.buyout, l.min_bid, l.time_left);
  }
  return out;
}

std::string deflate_base64(std::string_view bytes) {
  z_stream z{};
  // Window bits of -15 select raw DEFLATE with no zlib header or checksum, at level 6 and memory
  // level 8.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH is
  // expected to reach Z_STREAM_END. Anything else throws.
  std::string raw(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // total_out is the compressed length. The unused rest of the bound is cut off before encoding.
  raw.resize(z.total_out);
  deflateEnd(&z);
  std::string b64(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return b64;
}

namespace {

// Quotes s as a Lua string literal. A quote or backslash gets a backslash in front, a line feed
// becomes \n, and every other byte passes as it is, so a"b becomes "a\"b".
std::string lua_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string export_lua(std::optional<int64_t> written, const std::string& addon,
                       const std::vector<ScanSpec>& scans) {
  // An empty TallowmarchDB table comes before TallowmarchExport, so the text holds two top-level
  // assignments. The format key is always 1.
  std::string out = "TallowmarchDB = {\n\t[\"profile\"] = {},\n}\nTallowmarchExport = {\n";
  out += "\t[\"format\"] = 1,\n";
  // The written key is left out entirely when no time is given, as regionID is below.
  if (written) out += fmt::format("\t[\"written\"] = {},\n", *written);
  out += fmt::format("\t[\"addon\"] = {},\n", lua_string(addon));
  out += "\t[\"scans\"] = {\n";
  for (const auto& s : scans) {
    out += "\t\t{\n";
    out += fmt::format("\t\t\t[\"id\"] = {},\n", lua_string(s.id));
    out += fmt::format("\t\t\t[\"kind\"] = {},\n", lua_string(s.kind));
    out += fmt::format("\t\t\t[\"time\"] = {},\n", s.time);
    out += fmt::format("\t\t\t[\"auctions\"] = {},\n", s.auctions);
    out += fmt::format("\t\t\t[\"market\"] = {},\n", lua_string(s.market));
    if (s.region_id) out += fmt::format("\t\t\t[\"regionID\"] = {},\n", *s.region_id);
    out += fmt::format("\t\t\t[\"version\"] = {},\n", lua_string(s.version));
    out += fmt::format("\t\t\t[\"build\"] = {},\n", s.build);
    out += fmt::format("\t\t\t[\"interface\"] = {},\n", s.interface);
    out += fmt::format("\t\t\t[\"encoding\"] = {},\n", lua_string(s.encoding));
    out += fmt::format("\t\t\t[\"data\"] = {},\n", lua_string(s.data));
    out += "\t\t},\n";
  }
  out += "\t},\n}\n";
  return out;
}

GameFixture::GameFixture() : GameFixture(std::filesystem::temp_directory_path()) {}

GameFixture::GameFixture(const std::filesystem::path& parent) : dir_(parent) {
  std::filesystem::create_directories(prefix() / "dosdevices");
  std::filesystem::create_directories(prefix() / "drive_c");
#if !defined(_WIN32)  // Windows has no drive links: its roots are given to game_roots below
  // The link target is relative, so dosdevices/c: resolves to prefix/drive_c wherever the
  // fixture's folder lies.
  std::filesystem::create_directory_symlink("../drive_c", prefix() / "dosdevices" / "c:");
#endif
}

std::filesystem::path GameFixture::game_root() const {
  return prefix() / "drive_c" / "Program Files (x86)" / "World of Warcraft";
}

std::vector<std::filesystem::path> GameFixture::game_roots() const {
  // The lookup answers WINEPREFIX, and on Windows ProgramFiles(x86), and reports every other name
  // as unset, so the roots depend only on this fixture.
  return platform::game_roots([&](const std::string& name) -> std::optional<std::filesystem::path> {
    if (name == "WINEPREFIX") return prefix().string();
#if defined(_WIN32)  // no prefix there: its C: drive's Program Files folder stands in
    if (name == "ProgramFiles(x86)") return prefix() / "drive_c" / "Program Files (x86)";
#endif
    return std::nullopt;
  });
}

std::filesystem::path GameFixture::make_install(const std::string& flavor, bool addon) {
  const auto dir = game_root() / flavor;
  // Both folders are made whether or not addon is set; only the TOC differs.
  std::filesystem::create_directories(dir / "Interface" / "AddOns");
  std::filesystem::create_directories(dir / "WTF" / "Account");
  if (addon) {
    // The TOC declares interface 110007, the same value as ScanSpec's default interface.
    write_file(dir / "Interface" / "AddOns" / "Tallowmarch" / "Tallowmarch.toc",
               "## Interface: 110007\n## Title: Tallowmarch\n");
  }
  return dir;
}

std::filesystem::path GameFixture::saved_variables(const std::filesystem::path& install,
                                                   const std::string& account) const {
  return install / "WTF" / "Account" / account / "SavedVariables" / "Tallowmarch.lua";
}

std::filesystem::path GameFixture::write_saved_variables(const std::filesystem::path& install,
                                                         const std::string& account,
                                                         const std::string& lua) {
  const auto path = saved_variables(install, account);
  write_file(path, lua);
  return path;
}

}  // namespace tallowmarch::test
