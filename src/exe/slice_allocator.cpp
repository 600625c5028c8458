// Before 2.76, GLib keeps what is freed through its slice allocator in per-thread caches for
// good; GStreamer allocates most of a connection's objects there, so a closed connection's
// memory would stay with the process. Plain malloc (what later GLib releases always use) gives
// it back. GLib fixes its setting in its own constructor, before `main` and before `environ`
// is set up, so this runs from the executable's pre-initialisers, which the loader calls before
// any library's. A G_SLICE the user gives is left to GLib.
#include <cstring>
#include <glib.h>

namespace {

void prefer_malloc_for_slices(int /*argc*/, char** /*argv*/, char** envp) {
  for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "G_SLICE=", 8) == 0) return;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Only an executable's .preinit_array is run; the object is linked into each program directly.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kPreferMalloc)(int, char**, char**) = prefer_malloc_for_slices;

} // namespace
