/*
 * Checks how the updater reads what an update server says: semantic versions and their order, RFC
 * 3339 dates, the placeholders in an endpoint's address and the manifest itself. Most tests run a
 * table of inputs against the expected value or exact error text. The manifest cases rest on the
 * smaller parts, as a bad version or date makes the whole manifest fail. At the end, stored
 * fuzzing seeds are replayed through the fuzz target as a plain test.
 */
#include "support/fuzz_replay.hpp"
#include "support/manifest_entry.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace {

using updater::Platform;

// Text that does not parse marks the test as failed but still returns a default version, so the
// caller can go on. EXPECT is used because ASSERT returns without a value and would not compile in
// a function that has to return one.
updater::Version v(const char* text) {
  auto parsed = updater::parse_version(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : updater::Version{};
}

TEST(Version, ParsesAndOrders) {
  struct Case {
    const char* a;
    const char* b;
    int order; // sign of a <=> b
  };
  // Number parts compare as numbers, so 1.10.0 is above 1.9.9 and the pre-release 2 is below 10. A
  // pre-release is below its release, a longer one is above its own prefix, and a numeric part is
  // below a word ("alpha.1" before "alpha.beta"). What follows "+" has no say in the order.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.4", "1.2.3", 1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto order = updater::compare(v(c.a), v(c.b));
    // The result is only compared with zero, then folded to -1, 0 or 1 to match the table.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
  }
}

TEST(Version, RefusesWhatIsNotSemantic) {
  // Leading zeros are refused in the core and in a numeric pre-release part, as are an empty
  // pre-release or build part and a trailing blank. The "v" is refused here although the manifest
  // reader accepts it in front of a version, so the reader has to strip it before parsing.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3",
                           "1.2.3 ", "1.2.x", "1..3", "1.2.3+", "-1.2.3"})
    EXPECT_FALSE(updater::parse_version(text).ok()) << '"' << text << '"';
}

TEST(Version, Rfc3339) {
  // 2024 is a leap year, so February 29 exists; second 60 is a leap second; "t" and "z" may be
  // lower case.
  for (const char* good : {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.123+02:00",
                           "2024-02-29T23:59:60-11:30", "2024-05-01t10:00:00z"})
    EXPECT_TRUE(updater::is_rfc3339(good)) << good;
  // The same February 29 is wrong in 2023. Hour 24, a fraction without digits, an offset without
  // its colon and text after the zone are refused too.
  for (const char* bad : {"yesterday", "2024-05-01", "2024-05-01T10:00:00", "2023-02-29T10:00:00Z",
                          "2024-13-01T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zjunk"})
    EXPECT_FALSE(updater::is_rfc3339(bad)) << bad;
}

TEST(Endpoint, FillsBothPlaceholderForms) {
  const Platform p{"linux", "x86_64"};
  // "%7B%7B" and "%7D%7D" are the braces in percent-encoded form, as they look once a template has
  // been through a URL encoder. The rest of the query must stay as it is.
  EXPECT_EQ(updater::fill_endpoint("https://u.example/f?bucket=prod&target=%7B%7Btarget%7D%7D&arch="
                                   "%7B%7Barch%7D%7D&current_version=%7B%7Bcurrent_version%7D%7D",
                                   p, "2.1.9"),
            "https://u.example/f?bucket=prod&target=linux&arch=x86_64&current_version=2.1.9");
  // The target stands here twice, which shows that every occurrence is filled and not just the
  // first.
  EXPECT_EQ(updater::fill_endpoint("https://u.example/{{target}}/{{arch}}/{{current_version}}/"
                                   "{{target}}",
                                   p, "2.1.9"),
            "https://u.example/linux/x86_64/2.1.9/linux");
}

TEST(Manifest, Reads) {
  // The running version is 2.1.9.
  const Platform p{"linux", "x86_64"};
  struct Case {
    const char* name;
    const char* body;
    // Decides which fields count: with an error given, url and version are not looked at.
    std::optional<std::string> error; // nullopt: read
    std::string url = "";
    std::string version = "";
  };
  // The platform's key is its two names joined by a dash. Once "platforms" is an object, the
  // top-level url and signature are no fallback: a manifest with both but only a Windows entry is
  // refused. A null "platforms" counts as absent, so the top-level form applies again. Versions
  // are expected without their leading "v" letters, "vv3.1.0" giving "3.1.0".
  const Case cases[] = {
      {"top-level form",
       R"({"version":"3.1.0","url":"https://d.example/p.zip","signature":"c2ln"})", std::nullopt,
       "https://d.example/p.zip", "3.1.0"},
      {"leading v letters", R"({"version":"vv3.1.0","url":"https://d.example/p","signature":"s"})",
       std::nullopt, "https://d.example/p", "3.1.0"},
      {"name for version", R"({"name":"3.0.0","url":"https://d.example/p","signature":"s"})",
       std::nullopt, "https://d.example/p", "3.0.0"},
      {"platforms entry wins over top-level",
       R"({"version":"3.1.0","url":"https://top.example/p","signature":"top","platforms":{
           "linux-x86_64":{"url":"https://entry.example/p","signature":"e"},
           "windows-x86_64":{"url":"https://w.example/p","signature":"w"}}})",
       std::nullopt, "https://entry.example/p", "3.1.0"},
      {"nulls are absent",
       R"({"version":"3.1.0","notes":null,"pub_date":null,"platforms":null,"url":"https://d.example/p","signature":"s"})",
       std::nullopt, "https://d.example/p", "3.1.0"},
      {"good pub_date",
       R"({"version":"3.1.0","pub_date":"2024-05-01T10:00:00Z","url":"https://d.example/p","signature":"s"})",
       std::nullopt, "https://d.example/p", "3.1.0"},
      // Which release to offer is the server's to say: a rollback reaches the user too.
      {"equal version", R"({"version":"2.1.9","url":"https://d.example/p","signature":"s"})",
       std::nullopt, "https://d.example/p", "2.1.9"},
      {"older version", R"({"version":"v2.0.0","url":"https://d.example/p","signature":"s"})",
       std::nullopt, "https://d.example/p", "2.0.0"},
      {"pre-release of the running version",
       R"({"version":"2.1.9-rc.1","url":"https://d.example/p","signature":"s"})", std::nullopt,
       "https://d.example/p", "2.1.9-rc.1"},
      {"not JSON", "<html>", "the manifest is not JSON"},
      {"not an object", "[1]", "the manifest is not a JSON object"},
      {"no version", R"({"url":"https://d.example/p","signature":"s"})",
       "the manifest has no \"version\""},
      {"version not semantic", R"({"version":"3.1","url":"https://d.example/p","signature":"s"})",
       "not a semantic version: \"3.1\""},
      {"version not a string", R"({"version":3,"url":"https://d.example/p","signature":"s"})",
       "\"version\" is not a string"},
      {"bad pub_date",
       R"({"version":"3.1.0","pub_date":"yesterday","url":"https://d.example/p","signature":"s"})",
       "\"pub_date\" is not an RFC 3339 date-time: yesterday"},
      {"platforms without this platform",
       R"({"version":"3.1.0","url":"https://d.example/p","signature":"s","platforms":{"windows-x86_64":{"url":"https://w.example/p","signature":"w"}}})",
       "the manifest has no entry for linux-x86_64"},
      {"platform entry without signature",
       R"({"version":"3.1.0","platforms":{"linux-x86_64":{"url":"https://d.example/p"}}})",
       "the manifest has no \"signature\""},
      {"no url", R"({"version":"3.1.0","signature":"s"})", "the manifest has no \"url\""},
      {"url not a URL", R"({"version":"3.1.0","url":"not a url","signature":"s"})",
       "not a URL: not a url"},
      {"plain http refused", R"({"version":"3.1.0","url":"http://d.example/p","signature":"s"})",
       "refusing a URL that is not https: http://d.example/p"},
      {"file URL refused", R"({"version":"3.1.0","url":"file:///etc/passwd","signature":"s"})",
       "not a URL: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running version is not passed in, so the reader cannot refuse a release for being equal
    // or older. The last argument is false throughout, and under it an http URL is refused.
    auto read = updater::read_manifest(c.body, p, false);
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->url, c.url);
    EXPECT_EQ(read->version, c.version);
  }
  // Read only up to the NUL, this would pass for the manifest before it, whatever follows.
  const std::string nul =
      std::string(R"({"version":"3.1.0","url":"https://d.example/p","signature":"s"})") +
      std::string("\0{}", 3);
  // The JSON text in front is 63 bytes long, so the NUL stands at offset 63, counted from zero.
  // The tail is built with an explicit length of 3, because a string made from the bare literal
  // would end at the NUL and add nothing.
  auto read = updater::read_manifest(nul, p, false);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(),
            "the manifest is not JSON: a NUL byte at offset 63, which no JSON text holds");
}

} // namespace

TEST(FuzzCorpus, ManifestSeedsReplay) {
  test_support::replay_fuzz_corpus("manifest", fuzz_manifest_one);
  // A replay in which no seed gets as far as being counted must fail; otherwise seeds that all
  // drop out early would look like a pass.
  EXPECT_GT(fuzz_manifest_verified(), 0u);
}
