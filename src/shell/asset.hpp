#pragma once
// One local page resource as the embedded asset table hands it to a backend's scheme handler.
#include <string>

namespace shell {

struct Asset {
  std::string mime; // e.g. "text/html"
  std::string body;
};

} // namespace shell
