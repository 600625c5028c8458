#pragma once
// How the bridge reads a call from the page: a command name and its arguments as JSON text. Any
// script of the page can write that text (the relay passes whatever it is given), so it is
// bounded before it is parsed. The parse itself keeps its own stack, but copying, comparing and
// writing out a value recurse once per level, and a deep enough value overflows the stack there.
// Qt-free, so that a fuzz target can link it alone.
#include "shell/types.hpp"

#include <cstddef>
#include <string_view>

namespace shell::qt {

// Deeper than any argument of the program's commands and events; far below what the recursive
// steps survive.
inline constexpr std::size_t kMaxArgumentDepth = 64;
// The largest argument a page has reason to send is a file it saves through the save dialog: a
// transcript as text, or as a list of bytes at about four characters a byte. 4 MiB holds a long
// meeting's transcript many times over and keeps a parse to some tens of megabytes.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{4} << 20;
// Command names are short words; a long one is refused without being echoed into the answer.
inline constexpr std::size_t kMaxCommandBytes = 256;

struct CallLimits {
  std::size_t max_argument_bytes = kMaxArgumentBytes;
  std::size_t max_depth = kMaxArgumentDepth;
};

// The arguments of a call to `command`: an empty object for empty text, else the parsed value.
// An error text for the page when the name or the text is too long, nests too deeply or is not
// JSON.
Result<Json> read_call(std::string_view command, std::string_view args,
                       const CallLimits& limits = {});

// How deeply arrays and objects nest in JSON text, read in one pass without parsing it; brackets
// inside strings do not count. Counting stops once the depth passes `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit);

} // namespace shell::qt
