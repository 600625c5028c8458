// What the program frees through GLib's slice allocator goes back (GLib before 2.76 kept it in
// its caches), unless the user sets G_SLICE, which GLib then reads as it always did. The probe
// hands out and takes back 1.25 MiB of slices and says how much stayed in use.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

constexpr bool kGlibCaches = !GLIB_CHECK_VERSION(2, 76, 0);

struct Row {
  std::optional<std::string> g_slice;
  bool kept;
};

TEST(SliceAllocator, FreedSlicesGoBackUnlessTheUserSetsGSlice) {
  const Row rows[] = {
      {std::nullopt, false},
      {"always-malloc", false},
      {"debug-blocks", kGlibCaches},
      {"", kGlibCaches},
  };
  test_support::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.g_slice ? "G_SLICE=\"" + *row.g_slice + "\"" : "no G_SLICE");
    e2e::Env env = e2e::current_env();
    env.erase("G_SLICE");
    if (row.g_slice) env["G_SLICE"] = *row.g_slice;
    const auto out = dir.path() / "out";
    std::filesystem::remove(out);
    ASSERT_EQ(e2e::run_to_end({SLICE_PROBE}, env, out), 0) << test_support::read_bytes(out);
    const long long held = std::stoll(test_support::read_bytes(out));
    if (row.kept) {
      EXPECT_GT(held, 640 * 1024);
    } else {
      EXPECT_LT(held, 64 * 1024);
    }
  }
}

} // namespace
