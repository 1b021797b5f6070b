#pragma once

// Reads the addon's export from its saved-variables file by running the file
// in a sandboxed Lua 5.1 state and reading the global TallowmarchExport.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tallowmarch/error.hpp>

#include "json/json.hpp"
#include "savedvars/export.hpp"

struct lua_State;
struct lua_Debug;

namespace tallowmarch::savedvars {

namespace lua {
struct Error;
}

// Memory the Lua state may hold, and the bound on the converted tree.
inline constexpr size_t kMemoryLimit = 536'870'912;
// The hook runs every kHookInterval instructions; its kHookBudget + 1st call
// ends the load, after 500 million instructions. It runs that often because
// it also looks at the CPU bound, and a single instruction can copy and
// compare a string of a hundred megabytes.
inline constexpr int kHookInterval = 100;
inline constexpr uint32_t kHookBudget = 5'000'000;
inline constexpr const char* kBudgetText = "saved variables took too long to load";
// Thread CPU time a load may use before it ends with kBudgetText, as the
// instruction budget does. Few instructions can take long (each copying a
// huge string), and a real file, even of ten full scans, loads in well under
// a second.
inline constexpr std::chrono::seconds kCpuBound{10};

// The saved-variables file as it is read, piece after piece.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `size` bytes into `out`: their count, 0 at the end; or why the file
  // cannot be read, which then is the load's error.
  virtual Result<size_t> read(char* out, size_t size) = 0;
};

// Runs the whole file (its bytes as read from disk) and reads the export:
// nothing when the file leaves TallowmarchExport nil.
Result<std::optional<Export>> load_export(std::string_view bytes,
                                          std::chrono::nanoseconds cpu_bound = kCpuBound);
// The same with the file read as Lua compiles it, in pieces of
// kSourcePiece bytes, so that the file is never held whole beside the state.
Result<std::optional<Export>> load_export(Source& source,
                                          std::chrono::nanoseconds cpu_bound = kCpuBound);
inline constexpr size_t kSourcePiece = 64 * 1024;
// The file at `path` loaded as a Source: a file that cannot be read is
// CoreError::Io with the path, and one larger than kMemoryLimit (or grown
// beyond it while it is read) is refused as "larger than 536870912 bytes".
Result<std::optional<Export>> load_export_file(const std::filesystem::path& path,
                                               std::chrono::nanoseconds cpu_bound = kCpuBound);

// The export from a converted value; fails with "TallowmarchExport is not a
// table" unless `value` is an object. The rvalue forms move the texts out of
// the tree instead of copying them (scan data runs to megabytes).
Result<Export> read_export(const json::Value& value);
Result<Export> read_export(json::Value&& value);

// One scan; nothing when `value` is not an object or has no usable id.
std::optional<Scan> read_scan(const json::Value& value);
std::optional<Scan> read_scan(json::Value&& value);

std::vector<Scan> collect_listed_scans(json::Array&& scans);
// Entries whose keys are decimal integers, in the order of their numbers.
std::vector<Scan> collect_keyed_scans(json::Object&& scans);
void stamp_addon(std::vector<Scan>& scans, const std::string& addon);

// An integer from a field (nullptr when missing): integers as they are,
// floating-point numbers truncated and saturated, decimal text parsed.
std::optional<int64_t> int_field(const json::Value* value);

// A signed 64-bit decimal integer: optional sign, digits, nothing else.
std::optional<int64_t> numeric_key(std::string_view key);

// The count hook of `load_export`. Once the budget or the CPU bound is spent
// it fires on every instruction, so a file that catches the error (pcall)
// cannot run on.
void load_hook(lua_State* L, lua_Debug* ar);

// Any error of the Lua binding as CoreError::SavedVariables.
CoreError from_lua(const lua::Error& error);

}  // namespace tallowmarch::savedvars
