#pragma once
// Entries of a library opened at run time (dlopen) rather than linked.
#include <dlfcn.h>

namespace core {

// Looks up `name` in `library` as the type of `entry` (declared from the library's own header);
// false, with `entry` null, when the library has no such entry.
template <class F> bool find_entry(void* library, const char* name, F& entry) {
  entry = reinterpret_cast<F>(dlsym(library, name));
  return entry != nullptr;
}

} // namespace core
