#include "support/invoke_entry.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

// Every seed of the invoke fuzz target goes through the same entry as under libFuzzer.
TEST(FuzzCorpus, InvokeSeedsReplay) {
  const char* source = std::getenv("ORU_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  auto dir = std::filesystem::path(source) / "tests/fuzz/corpus/invoke";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(fuzz_invoke_one(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}
