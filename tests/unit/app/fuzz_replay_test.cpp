#include "support/fuzz_replay.hpp"
#include "support/invoke_entry.hpp"

#include <gtest/gtest.h>

// Every seed of the invoke fuzz target goes through the same entry as under libFuzzer.
TEST(FuzzCorpus, InvokeSeedsReplay) {
  test_support::replay_fuzz_corpus("invoke", fuzz_invoke_one);
}
