#pragma once
// Unpacking an update package: a ZIP archive whose top level holds exactly one installer, a
// self-contained executable named "*.run".
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace updater {

struct PackageLimits {
  std::size_t max_entries = 10000;
  std::uint64_t max_entry_bytes = 1ull << 30;
  std::uint64_t max_total_bytes = 2ull << 30;
  // What unpacking may write is also bounded by the package's own size (an installer is
  // compressed already, so a package that grows many times over is a bomb), though never below
  // min_total_bytes, and by the folder's free space less the margin.
  std::uint64_t max_expansion = 8;
  std::uint64_t min_total_bytes = 64ull << 20;
  std::uint64_t free_space_margin = 256ull << 20;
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
// The same from the package file at `archive`, read through the file rather than held in memory.
core::Result<std::filesystem::path> unpack_package_file(const std::filesystem::path& archive,
                                                        const std::filesystem::path& dir,
                                                        const PackageLimits& limits = {});

// The limits for one package of `package_bytes` into a folder with `free_bytes` left (nullopt:
// unknown): max_total_bytes lowered to the package's proportion and to the free space less the
// margin.
PackageLimits limits_for(const PackageLimits& limits, std::uint64_t package_bytes,
                         std::optional<std::uint64_t> free_bytes);

} // namespace updater
