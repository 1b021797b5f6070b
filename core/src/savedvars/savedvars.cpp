#include "savedvars/savedvars.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>

#include "platform/read_file.hpp"
#include "platform/thread_cpu_time.hpp"
#include "savedvars/lua_state.hpp"

namespace tallowmarch::savedvars {

namespace {

// Everything that loads code or changes environments, then the three base
// facilities that run Lua code out of the count hook's sight: xpcall
// message handlers and __gc finalizers (userdata only come from newproxy)
// run with hooks off, and every coroutine starts with a fresh count, so
// short-lived coroutines never reach the hook at all. Saved-variables files
// are plain data and use none of them.
constexpr const char* kRemovedGlobals[] = {
    "load",    "loadstring", "loadfile", "dofile",   "require",
    "getfenv", "setfenv",    "xpcall",   "newproxy", "coroutine",
};

struct Budget {
  uint32_t calls = 0;
};

const json::Value* member(const json::Object& object, std::string_view key) {
  for (const auto& [k, v] : object) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Text unchanged, a number as its display text.
std::optional<std::string> display_text(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* s = value->as_string()) return *s;
  if (const auto* u = std::get_if<uint64_t>(&value->data)) return std::to_string(*u);
  if (const auto* i = std::get_if<int64_t>(&value->data)) return std::to_string(*i);
  if (const auto* f = std::get_if<json::Float>(&value->data))
    return json::shortest_double(f->value);
  return std::nullopt;
}

json::Value* member(json::Object& object, std::string_view key) {
  return const_cast<json::Value*>(member(std::as_const(object), key));
}

// Like display_text, moving a text out of the tree.
std::optional<std::string> take_text(json::Value* value) {
  if (value != nullptr) {
    if (auto* s = std::get_if<std::string>(&value->data)) return std::move(*s);
  }
  return display_text(value);
}

std::string text_field(json::Object& object, std::string_view key) {
  return take_text(member(object, key)).value_or(std::string());
}

std::optional<int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string region_code(int64_t region) {
  static constexpr const char* kCodes[] = {"US", "KR", "EU", "TW", "CN"};
  if (region <= 5) return kCodes[region - 1];
  return fmt::format("R{}", region);
}

}  // namespace

CoreError from_lua(const lua::Error& error) {
  return CoreError::SavedVariables(error.display());
}

void load_hook(lua_State* L, lua_Debug* /*ar*/) {
  auto& budget = *static_cast<Budget*>(lua::State::user(L));
  if (budget.calls <= kHookBudget) ++budget.calls;
  if (budget.calls <= kHookBudget && !lua::State::out_of_time(L)) return;
  // A pcall in the file may catch this error; from now on the very next
  // instruction raises it again, so the load ends however deep the nesting.
  lua_sethook(L, load_hook, LUA_MASKCOUNT, 1);
  lua_pushstring(L, kBudgetText);
  lua_error(L);
}

namespace {

// A Source read through one buffer for lua::State::load_stream; the first
// failure ends the source and is kept.
struct Streamed {
  Source& source;
  std::vector<char> buffer = std::vector<char>(kSourcePiece);
  std::optional<CoreError> failure{};

  static std::string_view next(void* context) {
    auto& s = *static_cast<Streamed*>(context);
    if (s.failure) return {};
    auto n = s.source.read(s.buffer.data(), s.buffer.size());
    if (!n) {
      s.failure = std::move(n.error());
      return {};
    }
    return {s.buffer.data(), *n};
  }
};

// `streamed`, when given, is the source; else `bytes` are.
Result<std::optional<Export>> load(std::string_view bytes, Streamed* streamed,
                                   std::chrono::nanoseconds cpu_bound) {
  std::optional<CoreError> unread;
  // The state is closed before the export is read, so its memory and the
  // converted tree are not both held at the peak.
  auto converted = [&]() -> lua::Expected<std::optional<json::Value>> {
    Budget budget;
    auto state = lua::State::create(kMemoryLimit, &budget);
    if (!state) return std::unexpected(std::move(state.error()));
    state->set_cpu_deadline(platform::thread_cpu_time() + cpu_bound);
    state->set_count_hook(load_hook, kHookInterval);
    // Raising the budget error must not need memory the file may have used up.
    if (auto r = state->pin_string(kBudgetText); !r) return std::unexpected(std::move(r.error()));
    for (const char* name : kRemovedGlobals) {
      if (auto r = state->remove_global(name); !r) return std::unexpected(std::move(r.error()));
    }
    auto compiled = streamed != nullptr
                        ? state->load_stream(Streamed::next, streamed, "=SavedVariables")
                        : state->load_text(bytes, "=SavedVariables");
    // A file that could not be read to its end is not run, whatever Lua
    // made of the part it saw.
    if (streamed != nullptr && streamed->failure) {
      unread = std::move(streamed->failure);
      return std::optional<json::Value>{};
    }
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    if (auto r = state->run_loaded(); !r) return std::unexpected(std::move(r.error()));
    return state->global_as_json("TallowmarchExport",
                                 lua::ConversionLimits{json::kMaxDepth, kMemoryLimit});
  }();
  if (unread) return std::unexpected(std::move(*unread));
  if (!converted) return std::unexpected(from_lua(converted.error()));
  if (!*converted) return std::optional<Export>{};
  auto exported = read_export(std::move(**converted));
  if (!exported) return std::unexpected(std::move(exported.error()));
  return std::optional<Export>(std::move(*exported));
}

}  // namespace

Result<std::optional<Export>> load_export(std::string_view bytes,
                                          std::chrono::nanoseconds cpu_bound) {
  return load(bytes, nullptr, cpu_bound);
}

Result<std::optional<Export>> load_export(Source& source, std::chrono::nanoseconds cpu_bound) {
  Streamed streamed{source};
  return load({}, &streamed, cpu_bound);
}

namespace {

// A file larger than the sandbox may hold cannot be a saved-variables file
// the addon wrote; refused before a byte of it is read, or once it has grown
// that large while being read.
CoreError read_error(const std::filesystem::path& path, std::error_code error) {
  if (error == platform::ReadRefusal::TooLarge) {
    return CoreError::Io(path, fmt::format("larger than {} bytes", kMemoryLimit), error);
  }
  return CoreError::Io(path, error);
}

// The saved-variables file, read as the sandbox compiles it.
class FileSource final : public Source {
 public:
  FileSource(const std::filesystem::path& path, platform::FileReader file)
      : path_(path), file_(std::move(file)) {}
  Result<size_t> read(char* out, size_t size) override {
    auto n = file_.read(out, size);
    if (!n) return std::unexpected(read_error(path_, n.error()));
    return *n;
  }

 private:
  const std::filesystem::path& path_;
  platform::FileReader file_;
};

}  // namespace

Result<std::optional<Export>> load_export_file(const std::filesystem::path& path,
                                               std::chrono::nanoseconds cpu_bound) {
  auto file = platform::FileReader::open(path, kMemoryLimit);
  if (!file) return std::unexpected(read_error(path, file.error()));
  FileSource source(path, std::move(*file));
  return load_export(source, cpu_bound);
}

Result<Export> read_export(const json::Value& value) {
  return read_export(json::Value(value));
}

Result<Export> read_export(json::Value&& value) {
  auto* object = std::get_if<json::Object>(&value.data);
  if (object == nullptr) {
    return std::unexpected(CoreError::SavedVariables("TallowmarchExport is not a table"));
  }
  Export out;
  if (auto* scans = member(*object, "scans")) {
    if (auto* array = std::get_if<json::Array>(&scans->data)) {
      out.scans = collect_listed_scans(std::move(*array));
    } else if (auto* keyed = std::get_if<json::Object>(&scans->data)) {
      out.scans = collect_keyed_scans(std::move(*keyed));
    }
  }
  out.addon = text_field(*object, "addon");
  stamp_addon(out.scans, out.addon);
  out.written = int_field(member(*object, "written"));
  return out;
}

std::vector<Scan> collect_listed_scans(json::Array&& scans) {
  std::vector<Scan> out;
  for (auto& element : scans) {
    if (auto scan = read_scan(std::move(element))) out.push_back(std::move(*scan));
  }
  return out;
}

std::vector<Scan> collect_keyed_scans(json::Object&& scans) {
  struct Keyed {
    int64_t number;
    json::Member* entry;
  };
  std::vector<Keyed> keyed;
  for (auto& entry : scans) {
    if (auto number = numeric_key(entry.first)) keyed.push_back({*number, &entry});
  }
  // Keys denoting the same number (1 and 01) keep the order of their text.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.number != b.number) return a.number < b.number;
    return a.entry->first < b.entry->first;
  });
  std::vector<Scan> out;
  for (const auto& k : keyed) {
    if (auto scan = read_scan(std::move(k.entry->second))) out.push_back(std::move(*scan));
  }
  return out;
}

void stamp_addon(std::vector<Scan>& scans, const std::string& addon) {
  for (auto& scan : scans) scan.addon = addon;
}

std::optional<Scan> read_scan(const json::Value& value) {
  return read_scan(json::Value(value));
}

std::optional<Scan> read_scan(json::Value&& value) {
  auto* object = std::get_if<json::Object>(&value.data);
  if (object == nullptr) return std::nullopt;
  auto id = take_text(member(*object, "id"));
  if (!id || id->empty()) return std::nullopt;
  auto integer = [&](std::string_view key) { return int_field(member(*object, key)).value_or(0); };
  Scan scan;
  scan.id = std::move(*id);
  scan.kind = text_field(*object, "kind");
  scan.time = integer("time");
  scan.auctions = integer("auctions");
  scan.market = text_field(*object, "market");
  scan.version = text_field(*object, "version");
  scan.build = integer("build");
  scan.interface = integer("interface");
  scan.encoding = text_field(*object, "encoding");
  scan.data = text_field(*object, "data");
  if (scan.market.size() >= 3 && scan.market.starts_with("?\?-")) {
    if (auto region = int_field(member(*object, "regionID")); region && *region > 0) {
      scan.market = fmt::format("{}-{}", region_code(*region), scan.market.substr(3));
    }
  }
  return scan;
}

std::optional<int64_t> int_field(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (const auto* i = std::get_if<int64_t>(&value->data)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&value->data)) {
    return *u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(*u);
  }
  if (const auto* f = std::get_if<json::Float>(&value->data)) {
    const double d = std::trunc(f->value);
    if (std::isnan(d)) return std::nullopt;
    if (d >= 0x1p63) return kMax;
    if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (const auto* s = value->as_string()) return parse_decimal(*s);
  return std::nullopt;
}

std::optional<int64_t> numeric_key(std::string_view key) {
  return parse_decimal(key);
}

}  // namespace tallowmarch::savedvars
