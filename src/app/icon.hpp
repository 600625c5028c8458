#pragma once
// The program's icon as a PNG, built into the program from the installed icon's 256 px size.
#include <span>

namespace app {

std::span<const unsigned char> program_icon_png();

} // namespace app
