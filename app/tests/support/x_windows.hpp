#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tallowmarch::app::testing {

// What a program printed on standard output (its standard error dropped when
// `quiet`); empty, and a failure of the test, when it could not run.
std::string command_output(const std::vector<std::string>& argv, bool quiet = false);

// The whole screen, written to `file` (PNG); false when that failed.
bool screenshot(const std::filesystem::path& file);

// A click of the left button at this point of the screen, as a person's;
// false when it could not be made.
bool click_at(int x, int y);

// The X windows titled exactly "Tallowmarch"; only the mapped ones when
// `visible`.
std::vector<unsigned long> program_windows(bool visible);
bool window_visible();

// What a window manager sends when the player clicks the close button.
void request_close(unsigned long window);

}  // namespace tallowmarch::app::testing
