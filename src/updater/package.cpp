/*
 * Unpacks an update package into a folder and finds the one installer in it. Both public functions
 * wrap their input in a libzip source and hand it to unpack_source(), which checks the archive as
 * a whole and then takes its entries in directory order. Each entry's name, type and method are
 * checked before its file is created, and extract() then writes the bytes while counting and
 * checksumming them. One running total is carried through the entries. The first error ends the
 * work and leaves what was already written in the folder.
 */
#include "updater/package.hpp"

#include "core/fd.hpp"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

namespace updater {
namespace {

// The ZIP method number for Zstandard. extract() decodes such entries itself, so libzip is only
// asked for their raw bytes.
constexpr std::uint16_t kZstd = 93;

// Discarding closes the archive without writing anything back, and releases the source that the
// archive took over.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Copies the text, which belongs to the error object, so this has to be called before
// zip_error_fini().
std::string zip_error_text(zip_error_t* e) {
  return zip_error_strerror(e);
}

// The parts of an entry's name, or an error for a name that could leave the folder or be read
// two ways. A trailing "/" marks a folder.
core::Result<std::vector<std::string>> name_parts(const std::string& name, bool& folder) {
  auto refuse = [&](const char* why) {
    return core::err("refusing the package entry \"" + name + "\": " + why);
  };
  if (name.empty()) return refuse("empty name");
  if (name.front() == '/') return refuse("absolute name");
  if (name.find('\\') != std::string::npos) return refuse("backslash in the name");
  // "a/b/" gives the parts "a" and "b" with `folder` true. Only one trailing slash is taken off,
  // so "a//" still ends in an empty part and is refused.
  folder = name.back() == '/';
  std::string_view rest(name.data(), name.size() - (folder ? 1 : 0));
  std::vector<std::string> parts;
  while (true) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part == ".") return refuse("empty part in the name");
    if (part == "..") return refuse("\"..\" in the name");
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// Opens (making it if needed) the folder below `root` named by `parts`, without following links.
core::Result<core::UniqueFd> open_folder(int root, const std::vector<std::string>& parts,
                                         std::size_t count) {
  // A duplicate, so that `current` can own and close its descriptor while `root` stays the
  // caller's. With a `count` of 0 this duplicate is the result.
  core::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return core::err(core::errno_text("unpacking"));
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    // An existing name is fine here because entries share folders; if it is a file or a link, the
    // openat() below fails.
    if (::mkdirat(current.get(), part, 0700) != 0 && errno != EEXIST)
      return core::err(core::errno_text("making folder " + parts[i]));
    // Opened one part at a time, since O_NOFOLLOW guards only the last part of a path. Each step
    // starts from the descriptor of the folder before it.
    core::UniqueFd next(
        ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return core::err(core::errno_text("opening folder " + parts[i]));
    current = std::move(next);
  }
  return current;
}

// Counts the bytes of one entry and adds them to the total that all entries share. It keeps
// references to the limits and the name, so both must outlive it.
class Counter {
public:
  Counter(const PackageLimits& limits, const std::string& name) : limits_(limits), name_(name) {}
  // Adds `n` bytes of the entry; an error past either cap.
  core::Status add(std::uint64_t n, std::uint64_t& total) {
    // Both sums are raised before they are compared, and a sum equal to its cap still passes. The
    // caller writes only after this succeeds, so the block that goes past a cap never reaches the
    // disk.
    entry_ += n;
    total += n;
    if (entry_ > limits_.max_entry_bytes)
      return core::err("the package entry \"" + name_ + "\" is larger than " +
                       std::to_string(limits_.max_entry_bytes) + " bytes");
    if (total > limits_.max_total_bytes)
      return core::err("the package unpacks to more than " +
                       std::to_string(limits_.max_total_bytes) + " bytes");
    return {};
  }
  std::uint64_t entry() const { return entry_; }

private:
  const PackageLimits& limits_;
  const std::string& name_;
  std::uint64_t entry_ = 0;
};

// Writes one entry's bytes to `fd`, decompressing Zstandard itself.
core::Status extract(zip_t* zip, zip_uint64_t index, const zip_stat_t& st, int fd,
                     const PackageLimits& limits, std::uint64_t& total) {
  const std::string name = st.name;
  const bool zstd = st.comp_method == kZstd;
  // For Zstandard the stored bytes are asked for as they are; for the other methods libzip hands
  // out decompressed data.
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(zip, index, zstd ? ZIP_FL_COMPRESSED : 0));
  if (!file)
    return core::err("cannot read the package entry \"" + name +
                     "\": " + zip_error_text(zip_get_error(zip)));
  Counter counter(limits, name);
  uLong crc = crc32(0, nullptr, 0);
  std::vector<char> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
  // All output goes through here, whatever the method: first the limits, then the checksum, then
  // the write. The blocks are no larger than the buffers above, so the cast to uInt loses nothing.
  auto emit = [&](const char* data, std::size_t n) -> core::Status {
    ORU_TRY(counter.add(n, total));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    return core::write_all(fd, std::string_view(data, n));
  };
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
  if (zstd) {
    dctx.reset(ZSTD_createDCtx());
    // A frame that needs a larger window makes the decoder fail instead of allocating it. The
    // default of 25 allows 2^25 bytes, which is 32 MiB.
    if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax,
                                                     limits.zstd_window_log)))
      return core::err("cannot start a Zstandard decoder");
  }
  // Starting at 1 makes an entry without any compressed bytes count as an unfinished frame: the
  // draining loop below runs and reports it.
  std::size_t last = 1; // ZSTD_decompressStream's last hint: 0 once a frame is complete
  while (true) {
    zip_int64_t n = zip_fread(file.get(), in.data(), in.size());
    if (n < 0)
      return core::err("cannot read the package entry \"" + name +
                       "\": " + zip_error_text(zip_file_get_error(file.get())));
    if (n == 0) break;
    if (!zstd) {
      ORU_TRY(emit(in.data(), static_cast<std::size_t>(n)));
      continue;
    }
    ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
    // One input block can expand to many output blocks, so the decoder is called until it has
    // taken all of the input.
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(last))
        return core::err("cannot decompress the package entry \"" + name +
                         "\": " + ZSTD_getErrorName(last));
      ORU_TRY(emit(out.data(), output.pos));
    }
  }
  if (zstd) {
    // Output the decoder still holds once the input has ended.
    while (last != 0) {
      ZSTD_inBuffer input{nullptr, 0, 0};
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(last))
        return core::err("cannot decompress the package entry \"" + name +
                         "\": " + ZSTD_getErrorName(last));
      // No output although the frame is incomplete means that the decoder is waiting for input
      // that will not come. Without this test a truncated entry would loop forever.
      if (output.pos == 0 && last != 0)
        return core::err("the package entry \"" + name + "\" ends inside its Zstandard frame");
      ORU_TRY(emit(out.data(), output.pos));
    }
  }
  // Sizes and checksums can be compared only now that every byte has come out. Until then the
  // limits alone bound what is written.
  if (counter.entry() != st.size)
    return core::err("the package entry \"" + name + "\" is not the size its directory says");
  if (crc != st.crc)
    return core::err("the package entry \"" + name + "\" does not match its CRC-32");
  return {};
}

// Reads a little-endian number of at most 4 bytes: 50 4b 05 06 gives 0x06054b50. The caller makes
// sure that all the bytes lie inside `s`.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The ZIP reader turns a NUL in a name into a blank, so the names are looked at as stored: a
// name with a NUL means different things to different readers. Archives too large for the plain
// directory fields (ZIP64) are left to the reader.
core::Status check_raw_names(std::string_view archive) {
  constexpr std::size_t kEnd = 22, kHeader = 46;
  if (archive.size() < kEnd) return {};
  // The end record has 22 fixed bytes and a comment of up to 65535, so it cannot start earlier
  // than this.
  const std::size_t lowest = archive.size() > kEnd + 0xffff ? archive.size() - kEnd - 0xffff : 0;
  // Searches backwards from the last place where the record fits. For an archive of 100 bytes `at`
  // runs from 78 down to 0; the decrement inside the condition keeps the unsigned index from
  // wrapping.
  for (std::size_t at = archive.size() - kEnd + 1; at-- > lowest;) {
    if (le(archive, at, 4) != 0x06054b50) continue;
    std::size_t count = le(archive, at + 10, 2), offset = le(archive, at + 16, 4);
    // These all-ones values say that the real numbers are in the ZIP64 records.
    if (offset == 0xffffffff || count == 0xffff) return {};
    for (std::size_t i = 0; i < count; ++i) {
      if (offset + kHeader > archive.size() || le(archive, offset, 4) != 0x02014b50) return {};
      const std::size_t name = le(archive, offset + 28, 2), extra = le(archive, offset + 30, 2),
                        comment = le(archive, offset + 32, 2);
      if (offset + kHeader + name > archive.size()) return {};
      if (archive.substr(offset + kHeader, name).find('\0') != std::string_view::npos)
        return core::err("refusing a package entry: NUL in its name");
      // The next header follows the fixed part and three fields of variable length: with a name of
      // 9 bytes and nothing else, it starts 55 bytes further on.
      offset += kHeader + name + extra + comment;
    }
    return {};
  }
  return {};
}

// What the folder's file system still has for an unprivileged writer; nullopt when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// `source` reads the archive (and is owned from here on); `archive` is its bytes for the raw
// name check, which reads only the directory at its end.
core::Result<std::filesystem::path> unpack_source(zip_source_t* source, std::string_view archive,
                                                  const std::filesystem::path& dir,
                                                  const PackageLimits& given) {
  // Worked out once, before anything is written, so the free space is not lowered by our own
  // output and then counted a second time by the running total.
  const PackageLimits limits = limits_for(given, archive.size(), free_bytes(dir));
  zip_error_t error;
  zip_error_init(&error);
  // On success the archive owns the source and frees it when closed. On failure the source is
  // still ours, hence the zip_source_free() below.
  std::unique_ptr<zip_t, ZipCloser> zip(
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    zip_source_free(source);
    // The directory's consistency check finds a name that comes twice.
    auto text = zip_error_code_zip(&error) == ZIP_ER_EXISTS ? std::string("a name comes twice")
                                                            : zip_error_text(&error);
    zip_error_fini(&error);
    return core::err("the package is not a ZIP archive: " + text);
  }
  zip_error_fini(&error);
  ORU_TRY(check_raw_names(archive));

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  // Checked before the loop, so a package with too many entries creates no file at all.
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    return core::err("the package holds more than " + std::to_string(limits.max_entries) +
                     " entries");
  // Folders and files are all made relative to this descriptor, so replacing the path `dir` later
  // does not redirect them.
  core::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return core::err(core::errno_text("opening " + dir.string()));

  // Names are kept without their trailing slash, so a file "a" and a folder "a/" count as the same
  // name.
  std::set<std::string> seen;
  std::vector<std::string> installers;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip sets a bit in `valid` for each field it filled in. The size, checksum and method are
    // relied on below, so an entry lacking one of them is refused. The raw flag returns the name
    // without converting its encoding.
    if (zip_stat_index(zip.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_CRC) ||
        !(st.valid & ZIP_STAT_COMP_METHOD))
      return core::err("cannot read the package's directory: " +
                       zip_error_text(zip_get_error(zip.get())));
    const std::string name = st.name;
    bool folder = false;
    ORU_TRY_ASSIGN(auto parts, name_parts(name, folder));
    if (!seen.insert(folder ? name.substr(0, name.size() - 1) : name).second)
      return core::err("refusing the package entry \"" + name + "\": its name comes twice");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return core::err("refusing the package entry \"" + name + "\": encrypted");
    // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a
    // plain file with mode 755. For other systems `mode` stays 0, which passes the type check and
    // grants no execute bit.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
      mode = static_cast<mode_t>(attributes >> 16);
    const mode_t type = mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
      return core::err("refusing the package entry \"" + name +
                       "\": " + (type == S_IFLNK ? "a link" : "not a plain file"));
    // Either the trailing slash or the recorded type makes an entry a folder. All its parts are
    // created and any data it carries is ignored.
    if (folder || type == S_IFDIR) {
      ORU_TRY(open_folder(root.get(), parts, parts.size()));
      continue;
    }
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE &&
        st.comp_method != ZIP_CM_BZIP2 && st.comp_method != kZstd)
      return core::err("refusing the package entry \"" + name + "\": compression method " +
                       std::to_string(st.comp_method));
    // Missing parents are created on the way, so "a/b.txt" needs no entry of its own for "a".
    ORU_TRY_ASSIGN(auto parent, open_folder(root.get(), parts, parts.size() - 1));
    // Only a top-level name with something before ".run" counts: "setup.run" does, while
    // "bin/setup.run" and ".run" are unpacked as ordinary files.
    const bool installer =
        parts.size() == 1 && name.size() > 4 && name.compare(name.size() - 4, 4, ".run") == 0;
    // Of the archive's permissions only the owner's execute bit is kept; group and others get
    // nothing. The installer is made executable even if the archive does not say so.
    const mode_t file_mode = (installer || (mode & S_IXUSR)) ? 0700 : 0600;
    // O_EXCL makes an already existing file an error instead of overwriting it, which is why `dir`
    // should start out empty.
    core::UniqueFd out(::openat(parent.get(), parts.back().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!out) return core::err(core::errno_text("creating " + name));
    ORU_TRY(extract(zip.get(), index, st, out.get(), limits, total));
    // Brings delayed write errors to light here, before the installer's path is returned.
    if (::fsync(out.get()) != 0) return core::err(core::errno_text("writing " + name));
    if (installer) installers.push_back(name);
  }
  // Known only after the whole archive has been read, so the other files are already unpacked when
  // this fails.
  if (installers.empty()) return core::err("no installer in package");
  if (installers.size() > 1)
    return core::err("more than one installer in package: " + installers[0] + ", " + installers[1]);
  return dir / installers.front();
}

} // namespace

// With the default limits a 20 MiB package may unpack to 160 MiB, and a 5 MiB one to 64 MiB,
// because 40 MiB is below the minimum. If only 300 MiB are free, the margin of 256 MiB leaves 44
// MiB for either. The configured maximum is only ever lowered.
PackageLimits limits_for(const PackageLimits& limits, std::uint64_t package_bytes,
                         std::optional<std::uint64_t> free_bytes) {
  PackageLimits out = limits;
  const std::uint64_t proportional =
      std::max(limits.min_total_bytes, package_bytes * limits.max_expansion);
  out.max_total_bytes = std::min(out.max_total_bytes, proportional);
  // The comparison comes first because the numbers are unsigned: with less free space than the
  // margin, the subtraction would wrap to a huge limit instead of giving 0.
  if (free_bytes)
    out.max_total_bytes = std::min(out.max_total_bytes, *free_bytes > limits.free_space_margin
                                                            ? *free_bytes - limits.free_space_margin
                                                            : 0);
  return out;
}

core::Result<std::filesystem::path> unpack_package(std::string_view archive,
                                                   const std::filesystem::path& dir,
                                                   const PackageLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It stays the caller's and must remain valid until
  // unpack_source() has returned.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    return core::err("the package is not a ZIP archive: " + text);
  }
  zip_error_fini(&error);
  return unpack_source(source, archive, dir, limits);
}

core::Result<std::filesystem::path> unpack_package_file(const std::filesystem::path& archive,
                                                        const std::filesystem::path& dir,
                                                        const PackageLimits& limits) {
  core::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return core::err(core::errno_text("reading " + archive.string()));
  const auto size = static_cast<std::size_t>(st.st_size);
  // Mapped for the raw name check, which touches only the directory at the end; the entries
  // are read through the file.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0) : nullptr;
  // An empty file is not mapped, since mmap() refuses a length of 0; `map` is then null and the
  // view below is empty.
  if (map == MAP_FAILED) return core::err(core::errno_text("reading " + archive.string()));
  // Keeps the mapping until unpack_source() has returned, on the error paths too. The size is
  // captured because munmap() needs it.
  std::unique_ptr<void, std::function<void(void*)>> unmap(map, [size](void* m) {
    if (m) ::munmap(m, size);
  });
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(archive.c_str(), 0, -1, &error);
  if (!source) {
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    return core::err("the package is not a ZIP archive: " + text);
  }
  zip_error_fini(&error);
  return unpack_source(source, std::string_view(static_cast<const char*>(map), size), dir, limits);
}

} // namespace updater
