#pragma once
// What the updater's tests build at run time: real minisign keys and signatures (the minisign
// command), ZIP archives written entry by entry (any method, with lying sizes, links and data
// descriptors where a case needs them), and scratch folders.
#include "support/temp_dir.hpp"

#include <bzlib.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace updater_test {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

inline std::string to_base64(const std::string& data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1); // the closing NUL
  return out;
}

inline std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// A stand-in installer: it writes its arguments (each followed by '|'), its session and its
// parent's process id, one per line, to `record`. It writes beside the record and renames, so
// a test that sees the file never reads it half written.
inline std::string recording_installer(const std::filesystem::path& record) {
  const std::string to = quoted(record.string());
  const std::string part = quoted(record.string() + ".part");
  return "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; cut -d' ' -f6 /proc/$$/stat; "
         "cut -d' ' -f4 /proc/$$/stat; } > " +
         part + " && mv " + part + " " + to + "\n";
}

// An interpreter for a "#!" line that is there and may be run, but that the system cannot run:
// an installer naming it passes every check but the exec's own.
inline std::filesystem::path junk_interpreter(const std::filesystem::path& dir) {
  const auto path = dir / "junk-interpreter";
  write_bytes(path, "not a program\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A minisign key pair made by the minisign command, without a password.
class Minisign {
public:
  Minisign() {
    const auto pub = dir_.path() / "key.pub", sec = dir_.path() / "key.sec";
    const std::string cmd = "minisign -G -W -p " + quoted(pub.string()) + " -s " +
                            quoted(sec.string()) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    public_key_ = to_base64(read_bytes(pub));
  }
  // Base64 of the public-key file: what the program has built in.
  const std::string& public_key() const { return public_key_; }
  // Base64 of the signature file of `data`; pre-hashed ("ED") unless `legacy` ("Ed"). Without
  // a trusted comment, minisign writes its own ("timestamp:<n>\tfile:<name>\thashed").
  std::string sign(const std::string& data, const std::optional<std::string>& trusted_comment,
                   bool legacy = false) const {
    const auto file = dir_.path() / "data", sig = dir_.path() / "data.sig";
    write_bytes(file, data);
    const std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " +
                            quoted((dir_.path() / "key.sec").string()) + " -m " +
                            quoted(file.string()) + " -x " + quoted(sig.string()) +
                            (trusted_comment ? " -t " + quoted(*trusted_comment) : "") +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return to_base64(read_bytes(sig));
  }

private:
  TempDir dir_;
  std::string public_key_;
};

// ---- ZIP archives ----

enum class Method : std::uint16_t { Store = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct Entry {
  std::string name;
  std::string data; // uncompressed
  Method method = Method::Deflate;
  std::uint32_t mode = 0100644; // Unix mode in the external attributes
  bool descriptor = false;      // sizes and CRC after the data, zero in the local header
  bool encrypted = false;       // the flag only: the data is not really encrypted
  std::optional<std::uint32_t> claimed_size; // a size the directory claims instead of the true one
  int zstd_level = 3;                        // 19 makes a window of 8 MiB for a large entry
};

inline std::string compress(const std::string& data, Method method, int zstd_level) {
  switch (method) {
  case Method::Store:
    return data;
  case Method::Deflate: {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  case Method::Bzip2: {
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                             static_cast<unsigned int>(data.size()), 9, 0, 0);
    out.resize(size);
    return out;
  }
  case Method::Zstd: {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), zstd_level));
    return out;
  }
  }
  return data;
}

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

inline std::string zip(const std::vector<Entry>& entries) {
  std::string out, directory;
  for (const auto& e : entries) {
    const std::string packed = compress(e.data, e.method, e.zstd_level);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t size = e.claimed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t flags = (e.descriptor ? 8 : 0) | (e.encrypted ? 1 : 0);
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, e.method == Method::Zstd ? 63 : 20);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(e.method));
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.descriptor ? 0 : crc);
    put32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(packed.size()));
    put32(out, e.descriptor ? 0 : size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;
    if (e.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(packed.size()));
      put32(out, size);
    }
    put32(directory, 0x02014b50);
    put16(directory, (3 << 8) | 63); // made on Unix
    put16(directory, e.method == Method::Zstd ? 63 : 20);
    put16(directory, flags);
    put16(directory, static_cast<std::uint16_t>(e.method));
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(packed.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, e.mode << 16);
    put32(directory, offset);
    directory += e.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// Bytes that compress a little but not to nothing.
inline std::string sample_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>("abcdefgh"[(x >> 16) & 7]);
  }
  return out;
}

} // namespace updater_test
