#include "savedvars/lua_state.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>

#include "platform/thread_cpu_time.hpp"
#include "util/utf8.hpp"

namespace tallowmarch::savedvars::lua {

namespace {

constexpr const char* kChunkKey = "tallowmarch.chunk";

// Runs `fn` in protected mode with `job` as its light userdata argument.
// Returns the status of lua_cpcall; on failure the error object is left on
// the stack.
template <typename Job>
int protect(lua_State* L, lua_CFunction fn, Job& job) {
  return lua_cpcall(L, fn, &job);
}

template <typename Job>
Job& job_of(lua_State* L) {
  return *static_cast<Job*>(lua_touserdata(L, 1));
}

// The error object as text. This runs outside protected mode, so it must not
// allocate inside Lua: lua_tolstring on a number would.
std::string error_text(lua_State* L) {
  std::string text;
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      text = util::lossy_utf8(std::string_view(s, n));
      break;
    }
    case LUA_TNUMBER:
      text = fmt::format("{:.14g}", lua_tonumber(L, -1));
      break;
    default:
      text = fmt::format("(error object is a {} value)", lua_typename(L, lua_type(L, -1)));
      break;
  }
  lua_pop(L, 1);
  return text;
}

Error failure(lua_State* L, int status, Error::Kind kind) {
  if (status == LUA_ERRMEM) kind = Error::Kind::Memory;
  return Error{kind, error_text(L)};
}

// --- conversion ---------------------------------------------------------------

enum class Fault { None, Utf8, KeyType, ValueType, Cycle, Depth, Stack, Size };

struct Conversion {
  const char* name = nullptr;
  const ConversionLimits* limits = nullptr;
  // Reserved before entering Lua, so that pushing never reallocates.
  std::vector<const void*> path;
  json::Value root;
  bool nil = false;
  Fault fault = Fault::None;
  int bad_type = LUA_TNONE;
  size_t bytes = 0;
  // The last string found valid. Lua strings are interned and immutable, and
  // everything converted stays reachable from the root, so a string met again
  // through another reference has the same address and need not be scanned
  // again.
  const char* valid = nullptr;
};

// Length of the leading ASCII run, eight bytes at a time: scan data is
// base64 or CSV text, and the general UTF-8 check goes byte by byte.
size_t ascii_prefix(const char* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool valid_text(Conversion& c, const char* s, size_t n) {
  if (s == c.valid) return true;
  const size_t ascii = ascii_prefix(s, n);
  if (!util::valid_utf8(std::string_view(s + ascii, n - ascii))) {
    c.fault = Fault::Utf8;
    return false;
  }
  c.valid = s;
  return true;
}

bool charge(Conversion& c, size_t n) {
  c.bytes += n;
  if (c.bytes <= c.limits->max_bytes) return true;
  c.fault = Fault::Size;
  return false;
}

json::Value number_value(double d) {
  if (!std::isfinite(d)) return json::Value{nullptr};
  const double t = std::trunc(d);
  if (std::fabs(d - t) < DBL_EPSILON && d >= -0x1p63 && d < 0x1p63) {
    const auto i = static_cast<int64_t>(t);
    if (i >= 0) return json::Value{static_cast<uint64_t>(i)};
    return json::Value{i};
  }
  return json::Value{json::Float{d, false}};
}

bool convert(Conversion& c, lua_State* L, int idx, json::Value& out, int level);

// Raw access only (lua_rawgeti, lua_next, lua_objlen), so no metamethod runs
// during conversion. While Lua is called, this frame holds only references
// and integers, so a Lua error unwinding it skips no destructor.
bool convert_table(Conversion& c, lua_State* L, int idx, json::Value& out, int level) {
  const void* self = lua_topointer(L, idx);
  if (std::find(c.path.begin(), c.path.end(), self) != c.path.end()) {
    c.fault = Fault::Cycle;
    return false;
  }
  if (level > c.limits->max_depth) {
    c.fault = Fault::Depth;
    return false;
  }
  if (!lua_checkstack(L, 3)) {
    c.fault = Fault::Stack;
    return false;
  }
  c.path.push_back(self);
  if (lua_objlen(L, idx) > 0) {
    auto& array = out.data.emplace<json::Array>();
    for (int i = 1;; ++i) {
      lua_rawgeti(L, idx, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      array.emplace_back();
      const bool ok =
          charge(c, sizeof(json::Value)) && convert(c, L, lua_gettop(L), array.back(), level + 1);
      lua_pop(L, 1);
      if (!ok) return false;
    }
  } else {
    auto& object = out.data.emplace<json::Object>();
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      // Only a string key is read, so lua_tolstring converts nothing and
      // lua_next sees its key unchanged.
      if (lua_type(L, -2) != LUA_TSTRING) {
        c.fault = Fault::KeyType;
        c.bad_type = lua_type(L, -2);
        lua_pop(L, 2);
        return false;
      }
      size_t n = 0;
      const char* key = lua_tolstring(L, -2, &n);
      bool ok = charge(c, sizeof(json::Member) + n) && valid_text(c, key, n);
      if (ok) {
        object.emplace_back(std::string(key, n), json::Value{});
        ok = convert(c, L, lua_gettop(L), object.back().second, level + 1);
      }
      lua_pop(L, 1);
      if (!ok) {
        lua_pop(L, 1);
        return false;
      }
    }
    std::sort(object.begin(), object.end(),
              [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  }
  c.path.pop_back();
  return true;
}

bool convert(Conversion& c, lua_State* L, int idx, json::Value& out, int level) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      out.data = nullptr;
      return true;
    case LUA_TBOOLEAN:
      out.data = lua_toboolean(L, idx) != 0;
      return true;
    case LUA_TNUMBER:
      out = number_value(lua_tonumber(L, idx));
      return true;
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      if (!charge(c, n) || !valid_text(c, s, n)) return false;
      out.data = std::string(s, n);
      return true;
    }
    case LUA_TTABLE:
      return convert_table(c, L, idx, out, level);
    default:
      c.fault = Fault::ValueType;
      c.bad_type = lua_type(L, idx);
      return false;
  }
}

int convert_global(lua_State* L) {
  auto& c = job_of<Conversion>(L);
  lua_getglobal(L, c.name);
  if (lua_isnil(L, -1)) {
    c.nil = true;
    return 0;
  }
  bool exhausted = false;
  try {
    if (charge(c, sizeof(json::Value))) convert(c, L, lua_gettop(L), c.root, 1);
  } catch (const std::bad_alloc&) {
    exhausted = true;
  }
  if (exhausted) c.fault = Fault::Size;
  return 0;
}

std::string fault_text(const Conversion& c, lua_State* L) {
  switch (c.fault) {
    case Fault::Utf8:
      return "string is not valid UTF-8";
    case Fault::KeyType:
      return fmt::format("table key is a {}, not a string", lua_typename(L, c.bad_type));
    case Fault::ValueType:
      return fmt::format("cannot convert a {} value", lua_typename(L, c.bad_type));
    case Fault::Cycle:
      return "table contains itself";
    case Fault::Depth:
      return fmt::format("tables nested deeper than {} levels", c.limits->max_depth);
    case Fault::Stack:
      return "Lua stack exhausted";
    case Fault::Size:
      return fmt::format("converted value larger than {} bytes", c.limits->max_bytes);
    case Fault::None:
      break;
  }
  return {};
}

// --- the other operations -----------------------------------------------------

int open_base(lua_State* L) {
  lua_pushcfunction(L, luaopen_base);
  lua_call(L, 0, 0);
  return 0;
}

struct NameJob {
  const char* name;
};

int remove_global_fn(lua_State* L) {
  const char* name = job_of<NameJob>(L).name;
  lua_pushstring(L, name);
  lua_pushnil(L);
  lua_rawset(L, LUA_GLOBALSINDEX);
  return 0;
}

int pin_string_fn(lua_State* L) {
  const char* text = job_of<NameJob>(L).name;
  lua_pushstring(L, text);
  lua_setfield(L, LUA_REGISTRYINDEX, text);
  return 0;
}

struct LoadJob {
  std::string_view source;
  const char* chunk_name;
  Error::Kind kind = Error::Kind::Syntax;
  // Set when the source is read in blocks: where the block handed out last
  // begins.
  size_t* done = nullptr;
  size_t handed = 0;
};

// Lua keeps a block the reader returned only until it calls the reader
// again, so everything before the block handed out last is free to reuse.
// Small blocks keep that part close behind the lexer.
constexpr size_t kReadBlock = 256;

const char* read_block(lua_State* /*L*/, void* ud, size_t* size) {
  auto& job = *static_cast<LoadJob*>(ud);
  const size_t at = job.handed;
  *job.done = at;
  *size = std::min(kReadBlock, job.source.size() - at);
  job.handed = at + *size;
  return *size == 0 ? nullptr : job.source.data() + at;
}

int load_text_fn(lua_State* L) {
  auto& job = job_of<LoadJob>(L);
  // lua_load picks the binary loader when the first byte is the signature's
  // escape byte; refusing that byte keeps the loader to source text.
  if (!job.source.empty() && job.source.front() == LUA_SIGNATURE[0]) {
    const char* name =
        job.chunk_name[0] == '=' || job.chunk_name[0] == '@' ? job.chunk_name + 1 : job.chunk_name;
    lua_pushfstring(L, "%s: attempt to load a binary chunk (text mode only)", name);
    return lua_error(L);
  }
  const int status = job.done == nullptr
                         ? luaL_loadbuffer(L, job.source.data(), job.source.size(), job.chunk_name)
                         : lua_load(L, read_block, &job, job.chunk_name);
  if (status != 0) {
    if (status == LUA_ERRMEM) job.kind = Error::Kind::Memory;
    return lua_error(L);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, kChunkKey);
  return 0;
}

int run_loaded_fn(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kChunkKey);
  lua_call(L, 0, 0);
  return 0;
}

}  // namespace

// --- State ----------------------------------------------------------------------

struct State::Heap {
  // A large string costs its copy, and a run of small allocations the Lua
  // work around them, so the clock is looked at after either much.
  static constexpr size_t kCheckBytes = 1 << 20;
  static constexpr unsigned kCheckCalls = 1024;

  size_t used = 0;
  size_t limit = 0;
  void* user = nullptr;
  lua_State* L = nullptr;
  std::chrono::nanoseconds deadline = std::chrono::nanoseconds::max();
  bool expired = false;
  size_t bytes_unchecked = 0;
  unsigned calls_unchecked = 0;

  // The source text of `load_owned_text`. The pages of the part Lua has read
  // are in memory already; large blocks placed there spare the fresh pages
  // their own allocation would fault in (a file of scans is mostly a few
  // strings of megabytes). Such blocks are never freed on their own, and
  // move out when they grow.
  static constexpr size_t kArenaBlock = 64 << 10;
  std::string arena{};
  size_t arena_free = 0;  // bytes Lua is done with
  size_t arena_top = 0;

  bool in_arena(const void* p) const {
    return !arena.empty() && p >= arena.data() && p < arena.data() + arena.size();
  }

  void* arena_block(size_t nsize) {
    constexpr uintptr_t kAlign = alignof(std::max_align_t);
    const auto base = reinterpret_cast<uintptr_t>(arena.data());
    const size_t at = ((base + arena_top + kAlign - 1) & ~(kAlign - 1)) - base;
    if (nsize < kArenaBlock || at > arena_free || arena_free - at < nsize) return nullptr;
    arena_top = at + nsize;
    return arena.data() + at;
  }

  // The thread's CPU time is a system call; the steady clock is read in user
  // space, and the CPU time cannot have grown by more than the time that
  // passed, so it is read only once a millisecond has.
  std::chrono::steady_clock::time_point next_look{};

  bool past_deadline() {
    if (expired) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look) return false;
    next_look = now + std::chrono::milliseconds(1);
    expired = platform::thread_cpu_time() >= deadline;
    return expired;
  }

  // Makes the count hook run at the very next instruction, so that the
  // instruction budget's hook sees the expiry however far off its next call.
  void watch_clock(size_t nsize) {
    bytes_unchecked += nsize;
    if (++calls_unchecked < kCheckCalls && bytes_unchecked < kCheckBytes) return;
    bytes_unchecked = 0;
    calls_unchecked = 0;
    if (L == nullptr || expired || !past_deadline()) return;
    if (lua_Hook hook = lua_gethook(L); hook != nullptr) {
      lua_sethook(L, hook, lua_gethookmask(L) | LUA_MASKCOUNT, 1);
    }
  }

  static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* heap = static_cast<Heap*>(ud);
    heap->watch_clock(nsize);
    const bool arena = heap->in_arena(ptr);
    if (nsize == 0) {
      if (!arena) std::free(ptr);
      heap->used -= osize;
      return nullptr;
    }
    // Lua requires that shrinking never fails.
    if (nsize > osize && nsize - osize > heap->limit - heap->used) return nullptr;
    void* block = nullptr;
    if (arena && nsize <= osize) {
      block = ptr;
    } else if (arena) {
      block = std::malloc(nsize);
      if (block != nullptr) std::memcpy(block, ptr, osize);
    } else {
      if (ptr == nullptr) block = heap->arena_block(nsize);
      if (block == nullptr) block = std::realloc(ptr, nsize);
    }
    if (block == nullptr) return nsize <= osize ? ptr : nullptr;
    heap->used = heap->used - osize + nsize;
    return block;
  }
};

std::string Error::display() const {
  switch (kind) {
    case Kind::Syntax:
      return "syntax error: " + message;
    case Kind::Runtime:
      return "runtime error: " + message;
    case Kind::Memory:
      return "memory error: " + message;
    case Kind::Conversion:
      return "conversion error: " + message;
  }
  return message;
}

Expected<State> State::create(size_t memory_limit, void* user) {
  auto* heap = new (std::nothrow) Heap{0, memory_limit, user};
  lua_State* L = heap != nullptr ? lua_newstate(&Heap::alloc, heap) : nullptr;
  if (L == nullptr) {
    delete heap;
    return std::unexpected(Error{Error::Kind::Memory, "not enough memory"});
  }
  heap->L = L;
  State state(L, heap);
  int none = 0;
  if (int status = protect(L, open_base, none); status != 0) {
    return std::unexpected(failure(L, status, Error::Kind::Runtime));
  }
  return state;
}

State::State(State&& other) noexcept : L_(other.L_), heap_(other.heap_) {
  other.L_ = nullptr;
  other.heap_ = nullptr;
}

State::~State() {
  if (L_ != nullptr) lua_close(L_);
  delete heap_;
}

void* State::user(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<Heap*>(ud)->user;
}

bool State::out_of_time(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<Heap*>(ud)->past_deadline();
}

void State::set_cpu_deadline(std::chrono::nanoseconds deadline) {
  heap_->deadline = deadline;
}

void State::set_count_hook(Hook hook, int count) {
  lua_sethook(L_, hook, LUA_MASKCOUNT, count);
}

Expected<void> State::remove_global(const char* name) {
  NameJob job{name};
  if (int status = protect(L_, remove_global_fn, job); status != 0) {
    return std::unexpected(failure(L_, status, Error::Kind::Runtime));
  }
  return {};
}

Expected<void> State::pin_string(const char* text) {
  NameJob job{text};
  if (int status = protect(L_, pin_string_fn, job); status != 0) {
    return std::unexpected(failure(L_, status, Error::Kind::Runtime));
  }
  return {};
}

Expected<void> State::load_text(std::string_view source, const char* chunk_name) {
  LoadJob job{source, chunk_name};
  if (int status = protect(L_, load_text_fn, job); status != 0) {
    return std::unexpected(failure(L_, status, job.kind));
  }
  return {};
}

Expected<void> State::load_owned_text(std::string&& source, const char* chunk_name) {
  heap_->arena = std::move(source);
  LoadJob job{heap_->arena, chunk_name};
  job.done = &heap_->arena_free;
  const int status = protect(L_, load_text_fn, job);
  // What is left of the last block is read too.
  heap_->arena_free = heap_->arena.size();
  if (status != 0) return std::unexpected(failure(L_, status, job.kind));
  return {};
}

Expected<void> State::run_loaded() {
  int none = 0;
  if (int status = protect(L_, run_loaded_fn, none); status != 0) {
    return std::unexpected(failure(L_, status, Error::Kind::Runtime));
  }
  return {};
}

Expected<std::optional<json::Value>> State::global_as_json(const char* name,
                                                           const ConversionLimits& limits) {
  Conversion c;
  c.name = name;
  c.limits = &limits;
  c.path.reserve(static_cast<size_t>(std::max(limits.max_depth, 0)) + 1);
  if (int status = protect(L_, convert_global, c); status != 0) {
    return std::unexpected(failure(L_, status, Error::Kind::Runtime));
  }
  if (c.fault != Fault::None) {
    return std::unexpected(Error{Error::Kind::Conversion, fault_text(c, L_)});
  }
  if (c.nil) return std::optional<json::Value>{};
  return std::optional<json::Value>(std::move(c.root));
}

}  // namespace tallowmarch::savedvars::lua
