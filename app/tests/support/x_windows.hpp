#pragma once

#include <string>
#include <vector>

namespace tallowmarch::app::testing {

// What a command printed on standard output.
std::string command_output(const std::string& command);

// The X windows titled exactly "Tallowmarch"; only the mapped ones when
// `visible`.
std::vector<unsigned long> program_windows(bool visible);
bool window_visible();

// What a window manager sends when the player clicks the close button.
void request_close(unsigned long window);

}  // namespace tallowmarch::app::testing
