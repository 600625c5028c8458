#pragma once
// The one shape of a command table, for the program's own commands (app/commands.cpp) and the
// shell's plugin commands (shell/plugins): rows {key, how the row is run or who may call it,
// handler}, each handler answering with a Result<Json> that the responder turns into the page's
// message. Keys match exactly, byte for byte. Built once, read from any thread.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace shell {

template <class Row> class CommandTable {
public:
  // The rows of every part, sorted by key in byte order. Two rows for one key would leave one of
  // them unreachable (and its grant unseen): a fault of the build, not of input, so it aborts.
  explicit CommandTable(std::initializer_list<std::span<const Row>> parts) {
    for (auto rows : parts)
      rows_.insert(rows_.end(), rows.begin(), rows.end());
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    auto twice = std::adjacent_find(rows_.begin(), rows_.end(),
                                    [](const Row& a, const Row& b) { return a.key == b.key; });
    if (twice != rows_.end()) {
      std::fprintf(stderr, "command %.*s is listed twice\n", static_cast<int>(twice->key.size()),
                   twice->key.data());
      std::abort();
    }
  }

  std::span<const Row> rows() const { return rows_; }

  const Row* find(std::string_view key) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                               [](const Row& r, std::string_view k) { return r.key < k; });
    return it != rows_.end() && it->key == key ? &*it : nullptr;
  }

private:
  std::vector<Row> rows_;
};

} // namespace shell
