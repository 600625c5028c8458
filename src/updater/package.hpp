#pragma once
// Unpacking an update package: a ZIP archive whose top level holds exactly one installer, a
// self-contained executable named "*.run".
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace updater {

struct PackageLimits {
  std::size_t max_entries = 10000;
  std::uint64_t max_entry_bytes = 1ull << 30;
  std::uint64_t max_total_bytes = 2ull << 30;
  int zstd_window_log = 25; // 32 MiB: the largest window a package may make us allocate
};

// Unpacks `archive` into the empty folder `dir` and returns the installer's path. Refused, before
// or while writing: names that are absolute or hold "..", a backslash, a NUL or an empty part;
// a name twice; links, devices and other special files; encrypted entries; unknown methods; sizes
// past the limits (counted as the bytes come out, whatever the archive claims); a size or CRC-32
// that differs from the central directory's. Entries are stored, deflate, bzip2 or Zstandard (93).
core::Result<std::filesystem::path> unpack_package(std::string_view archive,
                                                   const std::filesystem::path& dir,
                                                   const PackageLimits& limits = {});

} // namespace updater
