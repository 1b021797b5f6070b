#pragma once

// A small binding to the Lua 5.1 C API for running untrusted chunks.
//
// Lua reports errors by longjmp, and an error raised outside a protected call
// ends the process. Every operation of `State` that can raise (allocate,
// run code, grow the stack) therefore runs inside its own lua_cpcall, and the
// C++ code that runs in between keeps only trivially destructible objects on
// its frames while it calls into Lua.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

struct lua_State;
struct lua_Debug;

namespace tallowmarch::savedvars::lua {

struct Error {
  enum class Kind { Syntax, Runtime, Memory, Conversion };
  Kind kind;
  std::string message;

  // "syntax error: ...", "runtime error: ...", "memory error: ...",
  // "conversion error: ...".
  std::string display() const;
};

template <typename T>
using Expected = std::expected<T, Error>;

// Limits of `State::global_as_json`.
struct ConversionLimits {
  int max_depth = json::kMaxDepth;  // table levels, the top one counting as the first
  // Rough size of the converted tree (values, keys and text). Shared tables
  // and strings are copied once per reference, so a small state can describe
  // an enormous tree.
  size_t max_bytes = 0;
};

using Hook = void (*)(lua_State*, lua_Debug*);

class State {
 public:
  // A state whose allocations may total at most `memory_limit` bytes, with
  // the base library open (which also creates the `coroutine` table).
  // `user` is handed back by `State::user` to hooks.
  static Expected<State> create(size_t memory_limit, void* user);

  State(State&& other) noexcept;
  State& operator=(State&&) = delete;
  ~State();

  // The `user` pointer given to `create`, from any thread of the state.
  static void* user(lua_State* L);

  // The thread CPU time (platform::thread_cpu_time) past which the state is
  // out of time. Checked by `out_of_time` and, every so many allocations or
  // bytes, by the allocator, which then makes the count hook run at the next
  // instruction: a hook that ends the run on `out_of_time` bounds it even
  // when few instructions take long (each copying a huge string).
  void set_cpu_deadline(std::chrono::nanoseconds deadline);
  // Whether the state of `L` is past its CPU deadline; once it is, it stays.
  static bool out_of_time(lua_State* L);

  // Count hook every `count` instructions, replacing any other hook.
  void set_count_hook(Hook hook, int count);

  // Sets a global to nil without metamethods.
  Expected<void> remove_global(const char* name);

  // Keeps a string alive for the state's lifetime, so that pushing it later
  // never allocates (and so cannot fail at the memory limit).
  Expected<void> pin_string(const char* text);

  // Compiles source text under `chunk_name` (Lua's "=name" form); a
  // precompiled chunk is refused.
  Expected<void> load_text(std::string_view source, const char* chunk_name);

  // Where `load_stream` takes its source from, piece after piece: each call
  // gives the next piece, which must stay valid until the next call; an
  // empty piece ends the source.
  using Pieces = std::string_view (*)(void* context);

  // Like `load_text`, with the source read piece by piece as the compiler
  // asks for it: the whole source is never held.
  Expected<void> load_stream(Pieces next, void* context, const char* chunk_name);

  // Runs the chunk of the last successful `load_text`, with no arguments.
  Expected<void> run_loaded();

  // Reads a global (metamethods of the global table apply) and converts it:
  // nothing when it is nil. A value converted whole leaves the state holding
  // nothing of what the chunk made (its large strings move into the value
  // one by one): the state is then good only for closing.
  Expected<std::optional<json::Value>> global_as_json(const char* name,
                                                      const ConversionLimits& limits);

 private:
  struct Heap;
  State(lua_State* L, Heap* heap) : L_(L), heap_(heap) {}

  lua_State* L_;
  Heap* heap_;
};

}  // namespace tallowmarch::savedvars::lua
