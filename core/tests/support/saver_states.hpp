#pragma once

// The documents that the state_saver program writes to state.json, one per
// save number, so that a test can tell from the bytes alone which save a
// file holds and whether it is whole.

#include <cstdint>
#include <optional>
#include <string>

#include "state/state.hpp"

namespace tallowmarch::test {

// Save number `n`: the account "save <n>" and an uploads map whose size
// cycles with `n` between none and about 3.5 MB of records, every one of
// them naming `n`, so that no two saves share their bytes.
State saver_state(uint64_t n);

// The save number of the account of `state`, when it is one of those above.
std::optional<uint64_t> saver_number(const State& state);

// The Data.lua that the addon_writer program installs: large enough that
// writing it takes a while.
std::string addon_writer_text();

}  // namespace tallowmarch::test
