/*
 * Checks the unpacking of an update package: a ZIP archive with exactly one ".run" file at its top
 * level, whose path is returned. Archives are built in memory from entry descriptions, unpacked
 * into a fresh folder and compared with what lands on disk or with the exact error. The refusals
 * cover hostile names, special files, wrong sizes and checksums, and archives that grow too large.
 * The limits are tested on their own and also through the variant that reads the package from a
 * file, where they follow from the package's size.
 */
#include "support/update_packages.hpp"
#include "updater/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using updater_test::Entry;
using updater_test::Method;
using updater_test::read_bytes;
using updater_test::sample_bytes;
using updater_test::write_bytes;
using updater_test::zip;

const std::string kInstaller = "#!/bin/sh\nexit 0\n";

TEST(Package, Unpacks) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string installer;                                  // expected, relative
    std::vector<std::pair<std::string, std::string>> files; // what lands on disk
  };
  // The block is exactly 128 KiB, to test the edge at which an entry ends together with a full
  // block; the larger one, 600 KiB, takes several such blocks.
  const std::string block = sample_bytes(128 * 1024, 7);
  const std::string big = sample_bytes(600 * 1024, 9);
  // Covers each compression method, with and without a data descriptor, which puts an entry's
  // sizes and checksum after its data instead of before it. "nested/deep/big.bin" comes without
  // entries for its folders, so unpacking has to create them. A ".run" file in a subfolder is
  // unpacked like any other file but is not taken for the installer.
  const std::vector<Case> cases = {
      {"stored",
       {{.name = "setup.run", .data = kInstaller, .method = Method::Store}},
       "setup.run",
       {{"setup.run", kInstaller}}},
      {"deflate with a folder and a data descriptor",
       {{.name = "lib/", .data = "", .method = Method::Store, .mode = 040755},
        {.name = "lib/data.bin", .data = big, .method = Method::Deflate, .descriptor = true},
        {.name = "orupa.run", .data = kInstaller, .method = Method::Deflate}},
       "orupa.run",
       {{"lib/data.bin", big}, {"orupa.run", kInstaller}}},
      {"bzip2",
       {{.name = "orupa.run", .data = big, .method = Method::Bzip2}},
       "orupa.run",
       {{"orupa.run", big}}},
      {"zstd, an entry of exactly 128 KiB and one with a data descriptor",
       {{.name = "block.bin", .data = block, .method = Method::Zstd},
        {.name = "nested/deep/big.bin", .data = big, .method = Method::Zstd, .descriptor = true},
        {.name = "orupa.run", .data = kInstaller, .method = Method::Zstd}},
       "orupa.run",
       {{"block.bin", block}, {"nested/deep/big.bin", big}, {"orupa.run", kInstaller}}},
      {"an installer in a folder does not count",
       {{.name = "sub/other.run", .data = "x"}, {.name = "orupa.run", .data = kInstaller}},
       "orupa.run",
       {{"sub/other.run", "x"}, {"orupa.run", kInstaller}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater_test::TempDir dir;
    auto installer = updater::unpack_package(zip(c.entries), dir.path());
    ASSERT_TRUE(installer.ok()) << installer.error();
    // The returned path is the target folder joined with the entry's name, ready to be started.
    EXPECT_EQ(*installer, dir.path() / c.installer);
    for (const auto& [name, data] : c.files)
      EXPECT_EQ(updater_test::read_bytes(dir.path() / name), data) << name;
    struct stat st {};
    ASSERT_EQ(::stat(installer->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u); // the installer runs; nobody else reads it
  }
}

TEST(Package, Refuses) {
  // Small enough to be passed with little data: 8 entries, 1048576 bytes for one entry, 3145728
  // for all together, and a Zstandard window of 2^21 bytes, which is 2 MiB.
  updater::PackageLimits small{.max_entries = 8,
                               .max_entry_bytes = 1 << 20,
                               .max_total_bytes = 3 << 20,
                               .zstd_window_log = 21};
  // 4 MiB goes past the entry cap and the total cap alike; the expected message shows that the
  // entry cap strikes first.
  const std::string zeros(4 << 20, '\0');
  // 900 KiB, or 921600 bytes, stays below the entry cap. Three such entries make 2764800 bytes and
  // still fit, the fourth brings 3686400 and passes the total of 3145728.
  const std::string mib(900 << 10, 'a');
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
    std::vector<std::string> absent; // nothing lands here, outside or inside the folder
  };
  std::vector<Entry> many;
  // Nine entries, one more than the cap.
  for (int i = 0; i < 9; ++i)
    many.push_back({.name = "f" + std::to_string(i), .data = "x"});
  // A Zstandard frame whose window needs more than the cap.
  const std::string wide_window = sample_bytes(3 << 20, 3);
  // A repeated name fails while the archive is opened, but "o.run/" and "o.run" differ as ZIP
  // names and clash only as paths, hence the other message. The size an entry claims is not relied
  // on: the bomb claiming 100 bytes is stopped by the bytes it really yields, and the 17-byte
  // script claiming 5000 fails for being short. The modes 0120777 and 020644 mark a link and a
  // character device. "x.RUN" is no installer, as the ending is compared with its case.
  const std::vector<Case> cases = {
      {"a name climbing out",
       zip({{.name = "../evil.run", .data = kInstaller}}),
       "refusing the package entry \"../evil.run\": \"..\" in the name",
       {"../evil.run"}},
      {"a name climbing out from a folder",
       zip({{.name = "a/../../evil", .data = "x"}, {.name = "o.run", .data = kInstaller}}),
       "refusing the package entry \"a/../../evil\": \"..\" in the name",
       {"../evil"}},
      {"an absolute name",
       zip({{.name = "/tmp/evil.run", .data = kInstaller}}),
       "refusing the package entry \"/tmp/evil.run\": absolute name",
       {}},
      {"a backslash",
       zip({{.name = "..\\evil.run", .data = kInstaller}}),
       "refusing the package entry \"..\\evil.run\": backslash in the name",
       {}},
      {"a NUL in the name",
       zip({{.name = std::string("o.run\0.txt", 11), .data = kInstaller}}),
       "refusing a package entry: NUL in its name",
       {"o.run", "o.run .txt"}},
      {"an empty part",
       zip({{.name = "a//b", .data = "x"}}),
       "refusing the package entry \"a//b\": empty part in the name",
       {}},
      {"a name twice",
       zip({{.name = "o.run", .data = kInstaller}, {.name = "o.run", .data = "evil"}}),
       "the package is not a ZIP archive: a name comes twice",
       {}},
      {"a folder and a file of one name",
       zip({{.name = "o.run/", .data = "", .method = Method::Store, .mode = 040755},
            {.name = "o.run", .data = kInstaller}}),
       "refusing the package entry \"o.run\": its name comes twice",
       {}},
      {"a symlink entry",
       zip({{.name = "link", .data = "/etc/passwd", .method = Method::Store, .mode = 0120777},
            {.name = "o.run", .data = kInstaller}}),
       "refusing the package entry \"link\": a link",
       {"link"}},
      {"a device entry",
       zip({{.name = "dev", .data = "", .mode = 020644}}),
       "refusing the package entry \"dev\": not a plain file",
       {"dev"}},
      {"an encrypted entry",
       zip({{.name = "o.run", .data = kInstaller, .encrypted = true}}),
       "refusing the package entry \"o.run\": encrypted",
       {"o.run"}},
      {"two installers",
       zip({{.name = "a.run", .data = kInstaller}, {.name = "b.run", .data = kInstaller}}),
       "more than one installer in package: a.run, b.run",
       {}},
      {"no installer",
       zip({{.name = "readme.txt", .data = "hi"}, {.name = "x.RUN", .data = "x"}}),
       "no installer in package",
       {}},
      {"not a ZIP archive",
       "this is not an archive",
       "the package is not a ZIP archive: Not a zip archive",
       {}},
      {"too many entries", zip(many), "the package holds more than 8 entries", {}},
      {"a zero-filled deflate bomb",
       zip({{.name = "o.run", .data = zeros}}),
       "the package entry \"o.run\" is larger than 1048576 bytes",
       {}},
      {"a zstd bomb claiming to be small",
       zip({{.name = "o.run", .data = zeros, .method = Method::Zstd, .claimed_size = 100}}),
       "the package entry \"o.run\" is larger than 1048576 bytes",
       {}},
      {"entries past the total",
       zip({{.name = "a", .data = mib},
            {.name = "b", .data = mib},
            {.name = "c", .data = mib},
            {.name = "d", .data = mib},
            {.name = "o.run", .data = kInstaller}}),
       "the package unpacks to more than 3145728 bytes",
       {}},
      {"a zstd entry shorter than claimed",
       zip({{.name = "o.run", .data = kInstaller, .method = Method::Zstd, .claimed_size = 5000}}),
       "the package entry \"o.run\" is not the size its directory says",
       {}},
      {"a zstd window past the cap",
       zip({{.name = "o.run", .data = wide_window, .method = Method::Zstd, .zstd_level = 19}}),
       "cannot decompress the package entry \"o.run\": Frame requires too much memory for "
       "decoding",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater_test::TempDir parent;
    // The target is a subfolder, so that a name such as "../evil.run" would land in the test's own
    // temporary folder, where the check below can find it.
    const auto dir = parent.path() / "work";
    std::filesystem::create_directory(dir);
    auto unpacked = updater::unpack_package(c.archive, dir, small);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error(), c.error);
    // symlink_status does not follow links, so a link left behind is noticed even if its target
    // does not exist.
    for (const auto& name : c.absent)
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
  }
}

// A zstd entry whose CRC does not match its bytes.
TEST(Package, ChecksZstdCrc) {
  auto archive = zip({{.name = "o.run", .data = kInstaller, .method = Method::Zstd}});
  // The central directory's CRC field: 16 bytes into its header.
  auto directory = archive.rfind(std::string("\x50\x4b\x01\x02", 4));
  // The checksum stands in two places, the central directory and the entry's local header. Both
  // get the same bits flipped, so they still agree with each other and the mismatch can come only
  // from the data.
  archive[directory + 16] ^= 0x55;
  auto local = archive.find(std::string("\x50\x4b\x03\x04", 4));
  // In the local header the field starts 14 bytes in.
  archive[local + 14] ^= 0x55;
  updater_test::TempDir dir;
  auto unpacked = updater::unpack_package(archive, dir.path());
  ASSERT_FALSE(unpacked.ok());
  EXPECT_EQ(unpacked.error(), "the package entry \"o.run\" does not match its CRC-32");
}

// What unpacking may write: the package's proportion (never below the floor), the free space
// less the margin, and the fixed cap, whichever is lowest.
TEST(Package, UnpackingIsCappedByThePackagesSizeAndTheFreeSpace) {
  constexpr std::uint64_t MiB = 1 << 20;
  // Without a value for the free space, only the package's size and the fixed cap count. 1 MiB
  // times eight is 8, so the floor of 64 applies; 512 times eight is 4096, cut to 2048. With 300
  // MiB free, the margin of 256 leaves 44. With 100 free, less than the margin, the result has to
  // be 0: a plain unsigned subtraction would wrap around to a huge cap.
  struct Case {
    const char* name;
    std::uint64_t package;
    std::optional<std::uint64_t> free;
    std::uint64_t total;
  } cases[] = {
      {"a small package: the floor", 1 * MiB, std::nullopt, 64 * MiB},
      {"a large one: eight times its size", 100 * MiB, std::nullopt, 800 * MiB},
      {"never past the fixed cap", 512 * MiB, std::nullopt, 2048 * MiB},
      {"the free space less the margin", 100 * MiB, 300 * MiB, 44 * MiB},
      {"a full disk: nothing", 100 * MiB, 100 * MiB, 0},
  };
  for (const auto& c : cases) {
    auto limits = updater::limits_for({}, c.package, c.free);
    EXPECT_EQ(limits.max_total_bytes, c.total) << c.name;
  }
}

// The package read from its file unpacks as from memory, and meets the same caps.
TEST(Package, UnpacksFromAFile) {
  updater_test::TempDir dir;
  const auto work = dir.path() / "work";
  std::filesystem::create_directory(work);
  write_bytes(dir.path() / "p.zip", zip({{.name = "o.run", .data = "#!/bin/sh\n"}}));
  // No limits are given here, so the defaults apply, scaled to the size of the file.
  auto installer = updater::unpack_package_file(dir.path() / "p.zip", work);
  ASSERT_TRUE(installer.ok()) << installer.error();
  EXPECT_EQ(read_bytes(*installer), "#!/bin/sh\n");

  const auto bomb_dir = dir.path() / "bomb";
  std::filesystem::create_directory(bomb_dir);
  write_bytes(dir.path() / "bomb.zip",
              zip({{.name = "o.run", .data = std::string(8 << 20, '\0')}}));
  updater::PackageLimits limits;
  // Lowers the floor from its default to 1 MiB. The 8 MiB of zeros shrink so far that eight times
  // the archive's size is still below it, which makes the floor the cap that is reported: 1048576
  // bytes.
  limits.min_total_bytes = 1 << 20;
  auto refused = updater::unpack_package_file(dir.path() / "bomb.zip", bomb_dir, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the package unpacks to more than 1048576 bytes");
}

} // namespace
