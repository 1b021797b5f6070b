// state.json through the fast reader and through the plain one: the fast
// reader may give up, but where it says yes the plain reader gives the very
// same state, and what state.json's reading gives (the fast reader, and the
// plain one where it gives up) is the plain reader's value or error text.

#include "json/json.hpp"
#include "property.hpp"
#include "state/state.hpp"

using namespace tallowmarch;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  const auto plain = state::from_json_plain(bytes);
  if (const auto fast = state::from_json_simd(bytes)) {
    require(plain.has_value(), "a document the fast reader takes, the plain reader takes");
    require(*fast == *plain, "the fast reader reads the plain reader's state");
    // The written form tells apart what == does not: the sign of a zero.
    require(state::to_json(*fast) == state::to_json(*plain),
            "the fast reader's state writes the plain reader's bytes");
  }
  const auto read = state::from_json(bytes);
  require(read.has_value() == plain.has_value(), "state.json reads as the plain reader says");
  if (read) {
    require(state::to_json(*read) == state::to_json(*plain), "state.json reads the plain value");
  } else {
    require(read.error() == plain.error(), "state.json's error is the plain reader's");
  }
  return 0;
}
