// What sets the PulseAudio stream thread's wake-ups: one 48 kHz mono record stream on a source,
// opened as a capture opens it (10 ms fragments, latency adjusted) and with other flags and
// fragment sizes, each for 5 s; per second, the read callbacks, the pieces read and their size,
// and the context switches of the main loop's thread.
//   scripts/test-services --netns -- bench_audio_pulse_pieces [source]
// (a player must feed the source: bench/README.md gives the command).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <pulse/pulseaudio.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// Written by the main loop's thread in on_read and read by the measuring thread without the main
// loop's lock, hence the atomics. `thread` stays 0 until the first callback.
struct Counts {
  std::atomic<long> callbacks{0}, pieces{0}, bytes{0};
  std::atomic<long> thread{0};
};

// Sums voluntary and involuntary switches of one thread of this process; `tid` must be the
// kernel's thread id. Gives 0 if the status file cannot be read.
long context_switches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    long v = 0;
    // sscanf matches from the start of the line, so the "nonvoluntary" line fails the first
    // pattern and is not counted twice.
    if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &v) == 1 ||
        std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &v) == 1)
      total += v;
  }
  return total;
}

void on_read(pa_stream* s, std::size_t, void* ud) {
  auto* c = static_cast<Counts*>(ud);
  // Callbacks run on the main loop's own thread, so its id is taken from inside one.
  if (!c->thread) c->thread = syscall(SYS_gettid);
  ++c->callbacks;
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means an empty buffer, which must not be dropped. A hole in the stream has a size
    // but no data; it is counted and dropped like a piece.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    ++c->pieces;
    c->bytes += static_cast<long>(bytes);
    // Without the drop, the next peek would return the same piece again.
    pa_stream_drop(s);
  }
}

// Opens its own connection and main loop for one row, lets the stream settle for 1 s, then prints
// the counters' growth over 5 s. Returns false if connecting or starting the record stream fails.
bool measure(const char* source, const char* label, pa_stream_flags_t flags, std::uint32_t frag) {
  pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "pieces");
  auto signal = [](pa_context*, void* m) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
  };
  pa_context_set_state_callback(ctx, signal, ml);
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  pa_threaded_mainloop_start(ml);
  // Holding the lock from the state check to the wait keeps a state change from slipping in
  // between; the wait releases it while sleeping, and the state callback's signal ends it.
  pa_threaded_mainloop_lock(ml);
  while (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return false;
    pa_threaded_mainloop_wait(ml);
  }
  Counts counts;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
  pa_stream* s = pa_stream_new(ctx, "pieces", &spec, nullptr);
  pa_stream_set_read_callback(s, on_read, &counts);
  pa_buffer_attr attr{};
  // The value -1 leaves a field to the server; for recording, fragsize is the one that sets the
  // piece size.
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = frag;
  if (pa_stream_connect_record(s, source, &attr, flags) < 0) return false;
  // The main loop needs this lock to dispatch callbacks, so it must be free during the sleeps.
  pa_threaded_mainloop_unlock(ml);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long c0 = counts.callbacks, p0 = counts.pieces, b0 = counts.bytes;
  const long w0 = counts.thread ? context_switches(counts.thread) : 0;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long c1 = counts.callbacks, p1 = counts.pieces, b1 = counts.bytes;
  const long w1 = counts.thread ? context_switches(counts.thread) : 0;
  std::printf("%-46s callbacks %5.0f/s, pieces %5.0f/s of %6.0f bytes, thread switches %5.0f/s\n",
              label, (c1 - c0) / 5.0, (p1 - p0) / 5.0,
              p1 > p0 ? double(b1 - b0) / double(p1 - p0) : 0.0, (w1 - w0) / 5.0);
  pa_threaded_mainloop_lock(ml);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  // Stopping joins the main loop's thread, which would deadlock with the lock still held here.
  pa_threaded_mainloop_unlock(ml);
  pa_threaded_mainloop_stop(ml);
  pa_threaded_mainloop_free(ml);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const char* source = argc > 1 ? argv[1] : "vmic";
  const auto adjust = PA_STREAM_ADJUST_LATENCY, early = PA_STREAM_EARLY_REQUESTS;
  // In bytes: 480 mono frames of 4-byte floats are 1920, or 10 ms at 48 kHz.
  const std::uint32_t chunk = 480 * 4, none = static_cast<std::uint32_t>(-1);
  const struct {
    const char* label;
    pa_stream_flags_t flags;
    std::uint32_t frag;
  } rows[] = {
      {"as a capture: adjust latency, 10 ms fragments", adjust, chunk},
      {"no latency adjustment, 10 ms fragments", pa_stream_flags_t(0), chunk},
      {"early requests, 10 ms fragments", early, chunk},
      {"adjust latency, 40 ms fragments", adjust, 4 * chunk},
      {"adjust latency, the server's fragment size", adjust, none},
  };
  for (const auto& r : rows) {
    if (!measure(source, r.label, r.flags, r.frag)) {
      std::fprintf(stderr, "cannot record from %s\n", source);
      return 1;
    }
  }
  return 0;
}
