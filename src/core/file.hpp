#pragma once
// Whole small files: the one atomic replacement and the one bounded read that every file the
// program keeps goes through.
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace core {

// The step of a replacement that failed, so that a caller can keep its own words for it.
enum class ReplaceStep { Create, Write, Flush, Close, Rename, OpenFolder, FlushFolder };

struct ReplaceFailure {
  ReplaceStep step;
  std::filesystem::path file; // the temporary, or the folder for the folder's steps
  std::string cause;          // the system's text for the failure

  // "creating <temporary>: cause", "writing ...", "flushing ...", "closing ...",
  // "renaming ...", then "opening <folder>: ..." and "flushing <folder>: ...".
  std::string text() const;
};

struct ReplaceOptions {
  std::string temp_suffix = ".tmp"; // the temporary is "<path><suffix>", in the same folder
  mode_t mode = 0600;               // before the umask
};

// Writes `bytes` to `path` through a temporary beside it: flushed, renamed over `path`, the
// folder flushed. A crash at any moment leaves either the old file or the new one whole. The
// temporary is always a new file of ours: whatever a crash or someone else left under its name
// (a symbolic link included) is removed, never written through; after a failure it is gone.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           const ReplaceOptions& options = {});

// What a bounded read found. Only Content carries text.
enum class FileKind {
  Missing,
  Content,
  Link,   // a symbolic link, not followed
  Socket, // cannot be opened at all
  Folder,
  NotRegular, // a FIFO or a device: opened without blocking, never read
  TooLarge,   // over the bound, by its size or by what it grew to while read
};

struct FileRead {
  FileKind kind = FileKind::Missing;
  std::string text;
};

enum class Links { Refuse, Follow };

// Reads `path` only when it is a regular file of at most `max_bytes`: anything else could hang
// the caller or fill the memory. An error ("reading <path>: cause") when something is there
// but cannot be opened or read.
Result<FileRead> read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                              Links links = Links::Refuse);

// Whether both paths name one existing file (links followed); false when either cannot be told.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace core
