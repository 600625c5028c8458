/*
 * Checks how a request path becomes a file of the embedded web build: which table entry answers,
 * with what body and type, and when nothing does. The parameterized cases use a fixture table
 * whose bodies must equal the plain files in the fixture directory, the decoding tests build small
 * tables by hand to hold broken data, and the last test compares the program's own table with the
 * build directory. Entries hold Brotli data with the size of the plain text, and an entry where
 * the two disagree counts as absent.
 */
#include "shell/assets/assets.hpp"

#include <algorithm>
#include <brotli/encode.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>

namespace fixture {
// Declared outside the unnamed namespace below, which would give it internal linkage and keep it
// from being defined in another translation unit.
shell::assets::Table table();
}

namespace {

namespace fs = std::filesystem;
using shell::assets::Table;

// Binary mode keeps line ends untranslated, as bodies are compared byte for byte. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture_file(const std::string& rel) {
  return read(fs::path(ORU_TEST_FIXTURE_DIR) / rel);
}

struct Case {
  const char* request;
  const char* file; // nullptr: not found
  // Not read when file is null, because the test returns before comparing it.
  const char* mime;
};

class AssetResolve : public testing::TestWithParam<Case> {};

TEST_P(AssetResolve, AnswersTheEntryAndType) {
  const Case& c = GetParam();
  auto asset = shell::assets::resolve(fixture::table(), c.request);
  if (!c.file) {
    // The message is built only when the expectation fails, that is when asset holds a value, so
    // reading mime there is valid.
    EXPECT_FALSE(asset.has_value()) << "answered with " << asset->mime;
    return;
  }
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->body, fixture_file(c.file));
  EXPECT_EQ(asset->mime, c.mime);
}

// The extension of a path that names no entry decides its answer: /offline has none and gets
// index.html, while /assets/missing.js gets nothing. /%FF decodes to a replacement character,
// matches no key and is then treated like a route.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetResolve,
    testing::Values(
        Case{"/", "index.html", "text/html"}, Case{"", "index.html", "text/html"},
        Case{"/index.html", "index.html", "text/html"},
        // Routes of the single-page document.
        Case{"/offline", "index.html", "text/html"}, Case{"/offline/", "index.html", "text/html"},
        Case{"/quickstart?from=tray#top", "index.html", "text/html"},
        Case{"/aux", "index.html", "text/html"}, Case{"/assets/", "index.html", "text/html"},
        Case{"//", "index.html", "text/html"}, Case{"app://local", "index.html", "text/html"},
        Case{"app://local/aux?x=1", "index.html", "text/html"},
        // Files, by key and with the query and fragment ignored.
        Case{"/assets/app.js", "assets/app.js", "text/javascript"},
        Case{"/assets/app.js?v=2", "assets/app.js", "text/javascript"},
        Case{"/assets/app.js#frag", "assets/app.js", "text/javascript"},
        Case{"/assets/app.js/", "assets/app.js", "text/javascript"},
        Case{"app://local/assets/app.js?v=2", "assets/app.js", "text/javascript"},
        Case{"/assets/site.css", "assets/site.css", "text/css"},
        Case{"/assets/logo.svg", "assets/logo.svg", "image/svg+xml"},
        Case{"/assets/font.woff2", "assets/font.woff2", "application/font-woff"},
        Case{"/assets/font.woff", "assets/font.woff", "application/font-woff"},
        Case{"/a_b.txt", "a_b.txt", "text/html"}, Case{"/plain", "plain", "text/html"},
        // Percent-encoding, decoded before the lookup.
        Case{"/a%5Fb.txt", "a_b.txt", "text/html"},
        Case{"/assets%2Fapp.js", "assets/app.js", "text/javascript"},
        Case{"/assets/app%2ejs", "assets/app.js", "text/javascript"},
        Case{"/%C3%A9.js", "é.js", "text/javascript"}, Case{"/%FF", "index.html", "text/html"},
        // The ".html" and "/index.html" fallbacks, typed by their bytes.
        Case{"/guide", "guide.html", "text/html"}, Case{"/guide/", "guide.html", "text/html"},
        Case{"/docs", "docs/index.html", "text/html"},
        Case{"/docs/", "docs/index.html", "text/html"},
        // A missing file is not answered with the document.
        Case{"/assets/missing.js", nullptr, nullptr},
        Case{"/assets/missing.css?v=1", nullptr, nullptr},
        Case{"/assets/missing.svg", nullptr, nullptr}, Case{"/missing.html", nullptr, nullptr},
        // Only table keys are ever answered; a path that names none falls back like a route.
        Case{"/%2E%2E/etc/passwd", "index.html", "text/html"}));

TEST(AssetDecode, PercentDecodingAndInvalidUtf8) {
  // The UTF-8 bytes of U+FFFD, the replacement character. Each longest broken piece yields one: E2
  // 82 is a valid beginning cut short and gives one, whereas C0 can never begin a sequence, so C0
  // and the stray AF give one each. An incomplete or non-hex escape is no error and stays as text.
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> cases[] = {
      {"a%5Fb", "a_b"},
      {"%41%42", "AB"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%C3%A9", "\xC3\xA9"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%E2%82", r},                   // truncated sequence
      {"%C0%AF", r + r},               // overlong form
      {"%ED%A0%80", r + r + r},        // surrogate
      {"%F4%90%80%80", r + r + r + r}, // beyond U+10FFFF
      {"%FFx", r + "x"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(shell::assets::percent_decode(in), out) << in;
}

std::string brotli(const std::string& plain) {
  // Starts as the room available in out and is overwritten by the encoder with the bytes written,
  // which is why out is resized to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Data that does not decompress counts as absent, and the lookup falls back past it.
TEST(AssetDecode, CorruptEntriesAreAbsent) {
  const std::string index = "<!doctype html><title>x</title>";
  const std::string good = brotli(index);
  const std::string page = brotli("<html>page</html>");
  const std::string junk = "\xff\xfe not brotli";
  // Each row gives key, data, compressed size and plain size, in key order. The 17 is the length
  // of the plain page. /short.js lacks the last four bytes of its stream, and /wrong-size.js has a
  // whole stream but declares one byte less than it yields.
  const shell::assets::Entry entries[] = {
      {"/index.html", good.data(), good.size(), index.size()},
      {"/page", junk.data(), junk.size(), 10},
      {"/page.html", page.data(), page.size(), 17},
      {"/short.js", good.data(), good.size() - 4, index.size()},
      {"/wrong-size.js", good.data(), good.size(), index.size() - 1},
  };
  const Table table(entries);
  EXPECT_FALSE(shell::assets::get(table, "/page"));
  EXPECT_FALSE(shell::assets::get(table, "/short.js"));
  EXPECT_FALSE(shell::assets::get(table, "/wrong-size.js"));
  EXPECT_EQ(shell::assets::get(table, "/index.html"), index);
  auto page_asset = shell::assets::resolve(table, "/page");
  ASSERT_TRUE(page_asset);
  EXPECT_EQ(page_asset->body, "<html>page</html>");
  // The intact /index.html does not stand in here, because the path has an extension.
  EXPECT_FALSE(shell::assets::resolve(table, "/short.js"));

  // With the document itself unreadable, a route has nothing left to fall back to.
  const shell::assets::Entry broken_index[] = {{"/index.html", junk.data(), junk.size(), 5}};
  EXPECT_FALSE(shell::assets::resolve(Table(broken_index), "/offline"));
}

// The program's own table holds exactly the web build, sorted, and the document's references
// resolve to real entries.
TEST(EmbeddedAssets, HoldTheWebBuild) {
  const char* dist_env = std::getenv("ORU_WEB_DIST");
  // Stops the test before a path is built from a null pointer; the variable must name the build
  // directory.
  ASSERT_NE(dist_env, nullptr);
  const fs::path dist(dist_env);
  const Table table = shell::assets::embedded();

  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.push_back("/" + fs::relative(e.path(), dist).generic_string());
  // Directory iteration has no set order, while the table's keys are compared as a sorted
  // sequence.
  std::sort(files.begin(), files.end());
  std::vector<std::string> keys;
  for (const auto& e : table)
    keys.emplace_back(e.key);
  EXPECT_EQ(keys, files);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const auto& key : files) {
    auto body = shell::assets::get(table, key);
    ASSERT_TRUE(body) << key;
    // The leading slash has to go, since appending an absolute path would replace dist instead of
    // extending it.
    EXPECT_EQ(*body, read(dist / key.substr(1))) << key;
  }

  auto root = shell::assets::resolve(table, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, *shell::assets::get(table, "/index.html"));
  // Group 1 is the path to resolve and group 2 its extension, which selects the expected type.
  const std::regex ref(R"((?:src|href)="(/assets/[^"]+\.(js|css))\")");
  int refs = 0;
  for (std::sregex_iterator it(root->body.begin(), root->body.end(), ref), end; it != end; ++it) {
    auto asset = shell::assets::resolve(table, (*it)[1].str());
    ASSERT_TRUE(asset) << (*it)[1];
    EXPECT_EQ(asset->mime, (*it)[2] == "js" ? "text/javascript" : "text/css");
    ++refs;
  }
  // Without this count, a document in which the pattern matched nothing would pass the loop
  // unchecked.
  EXPECT_EQ(refs, 2);
  // A name ending in .woff2 does not end in .woff, so no font is counted on both sides.
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                          [](const std::string& k) { return k.ends_with(".woff2"); }),
            std::count_if(keys.begin(), keys.end(),
                          [](const std::string& k) { return k.ends_with(".woff"); }));
}

} // namespace
