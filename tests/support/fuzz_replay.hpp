#pragma once
// Replays a fuzz target's committed corpus (tests/fuzz/corpus/<name>) through the target's entry,
// each seed as libFuzzer runs it: an entry that finds a fault aborts.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <string_view>

namespace test_support {

template <class Entry> void replay_fuzz_corpus(std::string_view name, Entry entry) {
  const char* source = std::getenv("ORU_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto dir = std::filesystem::path(source) / "tests/fuzz/corpus" / name;
  std::size_t seeds = 0;
  for (const auto& seed : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(seed.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(seed.path().filename().string());
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

} // namespace test_support
