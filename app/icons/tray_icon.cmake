# Writes OUTPUT, the C++ source of tray_icon_png() (gtk/tray_icon.hpp), which
# holds the bytes of the PNG file INPUT. Run with cmake -P at build time.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Made at build time from the tray image that app/icons/mark.svg renders to.
#include \"gtk/tray_icon.hpp\"

#include <array>

namespace tallowmarch::app {
namespace {

constexpr std::array<std::uint8_t, ${size}> kTrayIconPng = {${bytes}};

}  // namespace

std::span<const std::uint8_t> tray_icon_png() {
  return kTrayIconPng;
}

}  // namespace tallowmarch::app
")
