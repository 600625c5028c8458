/*
 * Replaces and reads whole files through POSIX calls, returning failures as values. A replacement
 * writes, flushes and closes a temporary, renames it over the target and then flushes the folder;
 * this order is what keeps a half-written file from appearing under the final name. A read opens
 * first and then judges the open descriptor, not the path. The system's errno ties the steps to
 * their error texts, so it has to be read before another call changes it.
 */
#include "core/file.hpp"

#include "core/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

const char* verb(ReplaceStep step) {
  switch (step) {
  case ReplaceStep::Create:
    return "creating";
  case ReplaceStep::Write:
    return "writing";
  case ReplaceStep::Flush:
  case ReplaceStep::FlushFolder:
    return "flushing";
  case ReplaceStep::Close:
    return "closing";
  case ReplaceStep::Rename:
    return "renaming";
  case ReplaceStep::OpenFolder:
    return "opening";
  }
  return "writing";
}

// Reads errno itself, so call it straight after the failing system call, with nothing between that
// could overwrite the cause.
ReplaceFailure failed(ReplaceStep step, const std::filesystem::path& file) {
  return {step, file, errno_message(errno)};
}

// A rename changes the folder's entries, not the file, so it takes a flush of the folder to make
// it last through a crash.
std::optional<ReplaceFailure> flush_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failed(ReplaceStep::OpenFolder, dir);
  if (::fsync(fd.get()) != 0) return failed(ReplaceStep::FlushFolder, dir);
  return std::nullopt;
}

} // namespace

std::string ReplaceFailure::text() const {
  return std::string(verb(step)) + " " + file.string() + ": " + cause;
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path,
                                           std::string_view bytes, const ReplaceOptions& options) {
  std::filesystem::path tmp = path;
  tmp += options.temp_suffix;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(tmp.c_str(), kFlags, options.mode));
  // O_EXCL refuses any existing name, a link included, so a leftover is removed and creation tried
  // once more. If the removal fails, its errno is the cause reported.
  if (!fd && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = UniqueFd(::open(tmp.c_str(), kFlags, options.mode));
  if (!fd) return failed(ReplaceStep::Create, tmp);
  auto written = [&]() -> std::optional<ReplaceFailure> {
    if (auto w = write_all(fd.get(), bytes); !w)
      return ReplaceFailure{ReplaceStep::Write, tmp, w.error()};
    if (::fsync(fd.get()) != 0) return failed(ReplaceStep::Flush, tmp);
    // release() gives up ownership before the close, so the descriptor's number is not closed a
    // second time, when another thread may already have it.
    if (::close(fd.release()) != 0) return failed(ReplaceStep::Close, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(ReplaceStep::Rename, tmp);
    return std::nullopt;
  }();
  if (written) {
    // Still open after a failed write or flush; already released, and so nothing to do, after a
    // failed close or rename.
    fd.reset();
    ::unlink(tmp.c_str());
    return written;
  }
  // A bare name such as "a.json" has an empty parent, which stands for the current folder. A
  // failure from here on is returned although the new content is already in place under `path`.
  const auto dir = path.parent_path();
  return flush_folder(dir.empty() ? std::filesystem::path(".") : dir);
}

Result<FileRead> read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                              Links links) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return FileRead{};
    // With O_NOFOLLOW, open answers ELOOP when the last part of the path is a link.
    if (errno == ELOOP && links == Links::Refuse) return FileRead{FileKind::Link, {}};
    if (errno == ENXIO) return FileRead{FileKind::Socket, {}};
    return err(errno_text("reading " + path.string()));
  }
  struct stat st {};
  // Asking the descriptor rather than the path keeps the checks on the very file that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return err(errno_text("reading " + path.string()));
  if (S_ISDIR(st.st_mode)) return FileRead{FileKind::Folder, {}};
  if (!S_ISREG(st.st_mode)) return FileRead{FileKind::NotRegular, {}};
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return FileRead{FileKind::TooLarge, {}};
  // Room for what the size says and one byte more, which shows a file that grew past the bound
  // while it was read; grown by doubling should it grow within the bound.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // Here got is at most max_bytes, so the new size is always larger. With a bound of 100 and a
    // 10-byte file, the buffer starts at 11; should the file grow and fill it, it becomes min(101,
    // 4096) = 101.
    if (got == text.size())
      text.resize(std::min(max_bytes + 1, std::max<std::size_t>(text.size() * 2, 4096)));
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text("reading " + path.string()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > max_bytes) return FileRead{FileKind::TooLarge, {}};
  }
  text.resize(got);
  return FileRead{FileKind::Content, std::move(text)};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // The overload with an error code does not throw; a path that does not exist sets the code and
  // gives false.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

} // namespace core
