// Prints how many bytes stay in use after GLib's slice allocator has been given back what it
// handed out, in a program built like the program.
#include <cstddef>
#include <cstdio>
#include <glib.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces malloc's; GCC ships no header for this call.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
static std::size_t in_use() {
  return __sanitizer_get_current_allocated_bytes();
}
#else
#include <malloc.h>
static std::size_t in_use() {
  return mallinfo2().uordblks;
}
#endif

int main() {
  std::vector<void*> chunks(20000);
  const std::size_t before = in_use();
  for (void*& chunk : chunks)
    chunk = g_slice_alloc(64);
  for (void* chunk : chunks)
    g_slice_free1(64, chunk);
  const std::size_t after = in_use();
  std::printf("%zu\n", after > before ? after - before : 0);
  return 0;
}
