/*
 * Writes captured samples to a file as raw 16-bit data. dump_path_for_capture builds the path,
 * open checks and empties the file, and write converts each span into a reused byte buffer before
 * sending it to the descriptor.
 */
#include "audio/dump.hpp"

#include "audio/convert.hpp"
#include "core/fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audio {

core::Result<DumpFile> DumpFile::open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after.
  core::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return core::err(core::errno_message(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::err("not a regular file");
  // Emptying waits for the type check, so the open above goes without O_TRUNC.
  if (::ftruncate(fd.get(), 0) != 0) return core::err(core::errno_message(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return DumpFile(std::move(fd));
}

std::optional<std::string> DumpFile::write(std::span<const float> samples) {
  bytes_.clear();
  append_dump_bytes(samples, bytes_);
  auto written = core::write_all(
      fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
  // Later chunks are still tried after a failure, but failed_ stays set and silences further
  // errors.
  if (written.ok() || failed_) return std::nullopt;
  failed_ = true;
  return written.error();
}

std::optional<std::string> dump_path_for_capture(std::uint64_t n) {
  const char* v = std::getenv("RAW_AUDO_DUMP_PATH");
  if (!v || !*v) return std::nullopt;
  // A value of "cap" and n = 3 give "cap.3".
  return std::string(v) + "." + std::to_string(n);
}

} // namespace audio
