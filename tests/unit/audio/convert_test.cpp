#include "audio/convert.hpp"
#include "audio/dump.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace audio {
namespace {

TEST(ChunkLevel, RootMeanSquareOverAllChannels) {
  struct Case {
    std::vector<float> samples;
    float expected;
  };
  const Case cases[] = {
      {std::vector<float>(960, 0.5f), 0.5f},
      {std::vector<float>(960, 0.0f), 0.0f},
      {{1.0f, -1.0f, 1.0f, -1.0f}, 1.0f},
      {{3.0f, 4.0f}, std::sqrt(12.5f)},
      {{0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, std::sqrt(0.36f / 6.0f)}, // one loud channel of six
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(chunk_level(c.samples), c.expected);
}

TEST(ToStereo, KeepsTheFirstTwoChannelsOrDuplicatesMono) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{1, 2, 3}, 1, {1, 1, 2, 2, 3, 3}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, {1, 2, 7, 8}},
      {{1, 2, 3, 4, 5, 6}, 3, {1, 2, 4, 5}},
      {{1, 2, 3, 4, 5, 6, 7}, 3, {1, 2, 4, 5}},          // a trailing single sample gives nothing
      {{1, 2, 3, 4, 5, 6, 7, 8}, 3, {1, 2, 4, 5, 7, 8}}, // a trailing pair gives one more
      {{1, 2, 3, 4}, 2, {}},
      {{1, 2, 3, 4}, 0, {}},
      {{}, 6, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out{99.0f}; // emptied first
    to_stereo(c.in, c.channels, out);
    EXPECT_EQ(out, c.out) << c.channels << " channels, " << c.in.size() << " samples";
  }
}

TEST(DumpSample, SixteenBitLittleEndian) {
  struct Case {
    float x;
    std::uint8_t lo, hi;
  };
  const Case cases[] = {
      {1.0f, 0xFF, 0x7F},
      {-1.0f, 0x01, 0x80},
      {0.5f, 0xFF, 0x3F},
      {-0.5f, 0x01, 0xC0},
      {2.0f, 0xFF, 0x7F},
      {-2.0f, 0x00, 0x80},
      {-0.00001f, 0, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
      {std::numeric_limits<float>::infinity(), 0xFF, 0x7F},
      {0.0f, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    append_dump_bytes(std::vector<float>{c.x}, bytes);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], c.lo) << c.x;
    EXPECT_EQ(bytes[1], c.hi) << c.x;
  }
}

// Feeds buffers of the given sizes (in units of N/10) and records what goes out.
struct BuffererCase {
  std::size_t start_held;           // samples already held (in tenths of N)
  std::vector<std::size_t> buffers; // in tenths of N
  std::size_t chunks_out;           // counted after the start fill
  std::size_t held_after;           // in tenths of N
};

TEST(Bufferer, RegroupsExactlyWithoutGapsOrOverlap) {
  const std::size_t n = 960;
  const BuffererCase cases[] = {
      {0, {10, 10, 10}, 3, 0}, // buffers of exactly N go out at once
      {0, {25}, 2, 5},
      {0, {20}, 1, 10},
      {5, {15}, 1, 10},
      {5, {16}, 2, 1},
      {0, {20, 0}, 2, 0}, // N left over waits for the next buffer, even an
                          // empty one
      {0, {3, 3, 3, 3}, 1, 2},
      {0, {0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    Bufferer b(n);
    float next = 0.0f;
    std::vector<std::vector<float>> out;
    auto emit = [&](std::vector<float> chunk) { out.push_back(std::move(chunk)); };
    auto feed = [&](std::size_t tenths) {
      std::vector<float> buf(tenths * n / 10);
      for (auto& v : buf)
        v = next++;
      b.push(buf, emit);
    };
    if (c.start_held) feed(c.start_held);
    out.clear();
    for (auto t : c.buffers)
      feed(t);
    EXPECT_EQ(out.size(), c.chunks_out);
    EXPECT_EQ(b.held(), c.held_after * n / 10);
    // Chunks hold consecutive samples: the first chunk starts at 0, each follows the last.
    float expect = 0.0f;
    for (const auto& chunk : out) {
      ASSERT_EQ(chunk.size(), n);
      for (float v : chunk)
        ASSERT_EQ(v, expect++);
    }
  }
}

// Gathering the device buffers changes neither which device buffer a chunk goes out on nor its
// samples, and hands on one buffer per device buffer that makes chunks.
TEST(Gatherer, ChunksGoOutOnTheSameDeviceBufferAsWithout) {
  struct Case {
    std::size_t n;                    // chunk samples
    std::vector<std::size_t> buffers; // device buffer sizes, repeated three times
  } cases[] = {
      {480, {120, 120, 120, 120}},         // quarter-chunk fragments that end on chunk ends
      {441, {110, 110, 111, 110}},         // 44.1 kHz mono chunks in 2.5 ms fragments
      {441, {440, 440}},                   // buffers a little below the chunk
      {480, {480}},                        // one buffer per chunk
      {960, {1920, 0, 5}},                 // a buffer ending with a full chunk held, then empty
      {960, {1921, 959, 2880}},            // several chunks in one buffer
      {100, {0, 1, 0, 99, 0, 0, 250, 50}}, // empty and one-sample buffers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::size_t> sizes;
    for (int r = 0; r < 3; ++r)
      sizes.insert(sizes.end(), c.buffers.begin(), c.buffers.end());
    // Per device buffer: the chunks that went out on it, without and with gathering.
    std::vector<std::vector<std::vector<float>>> direct(sizes.size()), gathered(sizes.size());
    Bufferer plain(c.n), behind(c.n);
    Gatherer gatherer(c.n);
    std::vector<float> pending;
    std::size_t handed_on = 0, buffers_with_chunks = 0;
    float next = 0.0f;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::vector<float> buf(sizes[i]);
      for (auto& v : buf)
        v = next++;
      plain.push(buf, [&](const std::vector<float>& chunk) { direct[i].push_back(chunk); });
      if (gatherer.push(buf, pending)) {
        ++handed_on;
        behind.push(pending,
                    [&](const std::vector<float>& chunk) { gathered[i].push_back(chunk); });
        pending.clear();
      }
      if (!direct[i].empty()) ++buffers_with_chunks;
    }
    EXPECT_EQ(gathered, direct);
    EXPECT_EQ(handed_on, buffers_with_chunks);
    EXPECT_EQ(behind.held() + pending.size(), plain.held());
  }
}

class DumpFileTest : public ::testing::Test {
protected:
  test_support::TempDir folder;
  const std::filesystem::path& dir = folder.path();
};

TEST_F(DumpFileTest, WritesTheSamplesAsTheyCameWithPrivateMode) {
  auto path = (dir / "d.raw").string();
  {
    auto f = DumpFile::open(path);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_FALSE(f->write(std::vector<float>{1.0f, -1.0f}).has_value());
    EXPECT_FALSE(f->write(std::vector<float>{0.5f}).has_value());
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opening again empties it.
  ASSERT_TRUE(DumpFile::open(path).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(DumpFileTest, RefusesWhatIsNotARegularFile) {
  auto target = dir / "precious";
  { std::ofstream(target) << "keep"; }
  auto link = dir / "link";
  std::filesystem::create_symlink(target, link);
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& p : {link, fifo, dir, dir / "missing" / "d.raw"}) {
    EXPECT_FALSE(DumpFile::open(p.string()).ok()) << p;
  }
  EXPECT_EQ(std::filesystem::file_size(target), 4u); // the link's target is untouched
}

TEST(DumpPath, OneFilePerCapture) {
  ::setenv("RAW_AUDO_DUMP_PATH", "/tmp/x.raw", 1);
  EXPECT_EQ(dump_path_for_capture(3), "/tmp/x.raw.3");
  ::setenv("RAW_AUDO_DUMP_PATH", "", 1);
  EXPECT_EQ(dump_path_for_capture(3), std::nullopt);
  ::unsetenv("RAW_AUDO_DUMP_PATH");
  EXPECT_EQ(dump_path_for_capture(3), std::nullopt);
}

} // namespace
} // namespace audio
