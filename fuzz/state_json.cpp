// state.json read, written and read again.

#include "json/json.hpp"
#include "property.hpp"
#include "state/state.hpp"

using namespace tallowmarch;
using fuzz::require;

namespace {

// What state.json holds; the site session is kept in memory only.
bool same_persisted(const State& a, const State& b) {
  // Leaving the in-memory site session out lets a state compare equal after a round trip that does
  // not write it.
  return a.settings == b.settings && a.file_session == b.file_session && a.account == b.account &&
         a.uploads == b.uploads && a.markets_etag == b.markets_etag && a.markets == b.markets &&
         a.last_download == b.last_download;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  const bool parses = json::parse(bytes).has_value();
  auto first = state::from_json(bytes);
  // The state reader may refuse more than the JSON reader but never less: bytes json::parse
  // rejects must also fail from_json.
  require(parses || !first, "a document the JSON reader refuses never reads as a state");
  if (!first) return 0;

  const std::string written = state::to_json(*first);
  auto second = state::from_json(written);
  require(second.has_value(), "a written state reads back");
  require(same_persisted(*second, *first), "a written state reads back equal");
  // Writing again must give the exact same bytes, so after one round trip to_json is a fixed
  // point.
  require(state::to_json(*second) == written, "a state read back writes the same bytes");
  return 0;
}
