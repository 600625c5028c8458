#pragma once
// The raw capture dump named by RAW_AUDO_DUMP_PATH: headless 16-bit little-endian samples as
// the device delivered them. Each capture writes its own file (the path with ".<n>" appended),
// so that simultaneous captures do not overwrite each other.
#include "core/fd.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio {

class DumpFile {
public:
  // Creates or empties the file. Refuses symbolic links and anything but a regular file; a new
  // file gets mode 0600.
  static core::Result<DumpFile> open(const std::string& path);
  DumpFile(DumpFile&& o) noexcept = default;
  DumpFile& operator=(DumpFile&&) = delete;
  // One write per chunk. Only the first failure is reported (returned once).
  std::optional<std::string> write(std::span<const float> samples);

private:
  explicit DumpFile(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
  bool failed_ = false;
  std::vector<std::uint8_t> bytes_;
};

// The per-capture dump path for capture `n`, or none when the variable is unset or empty.
std::optional<std::string> dump_path_for_capture(std::uint64_t n);

} // namespace audio
