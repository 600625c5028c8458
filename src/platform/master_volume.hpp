#pragma once
// The master volume of the default output device, as web content reads and sets it: a scalar
// from 0 to 1, 0 while the output is muted.
#include "core/result.hpp"
#include "runtime/strand.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

inline constexpr const char* kNoMasterSession = "no master session found";
inline constexpr const char* kMasterVolumeOutOfRange = "volume must be between 0 and 1";

struct MasterVolumeState {
  float level = 0; // 0..1
  bool muted = false;
};

// The default output device's master volume. Every call finds the device afresh.
// Thread contract: calls block on the sound server (up to the control's deadline each) and so
// belong on a worker (MasterVolumeWorker below), never on the event-loop thread; a control may be
// called from several threads, one call at a time.
class MasterVolume {
public:
  virtual ~MasterVolume() = default;
  // kNoMasterSession when there is no sound server or no default output device.
  virtual core::Result<MasterVolumeState> read() = 0;
  // Sets the mute flag first when `mute` is given, then `level` (0..1) as the loudest channel's,
  // the others scaled with it so that the balance stays.
  virtual core::Status write(std::optional<bool> mute, float level) = 0;
};

// Body of "get_volume": the level, or exactly 0 while muted.
core::Result<float> get_master_volume(MasterVolume& control);
// Body of "set_volume": a volume outside 0..1 is refused and changes nothing; a positive volume
// clears the mute flag, 0 leaves it as it is (setting 0 does not mute, a muted output stays muted).
core::Status set_master_volume(MasterVolume& control, float volume);

inline constexpr const char* kMasterVolumeWorkerClosing = "the application is closing";
inline constexpr const char* kMasterVolumeWorkerFull = "too many volume requests are waiting";

// Runs master-volume calls one at a time, in the order they were submitted, as tasks of one
// strand on the run time's workers: whoever submits (the event-loop thread) never waits on the
// sound server, and a burst of requests is answered in order while everything else goes on. A
// call holds its worker for as long as it lasts (up to the control's deadline); one at a time,
// so at most one worker. No worker is taken, nor a thread made, before the first submit.
// Thread contract: submit() is safe from any thread and never blocks. Destruction waits for the
// running job (bounded by the control's deadline) and then runs every job still queued with a
// null control, on the destroying thread, so each can answer kMasterVolumeWorkerClosing.
class MasterVolumeWorker {
public:
  // Gets the control, or null when the worker is closing.
  using Job = std::function<void(MasterVolume* control)>;
  static constexpr std::size_t kMaxQueued = 65536;

  // `spawn` starts a task on the run time's workers (Runtime::spawn).
  MasterVolumeWorker(std::shared_ptr<MasterVolume> control, runtime::Strand::Spawn spawn);
  ~MasterVolumeWorker();
  MasterVolumeWorker(const MasterVolumeWorker&) = delete;
  MasterVolumeWorker& operator=(const MasterVolumeWorker&) = delete;

  // False, with `job` not run, when kMaxQueued jobs are already waiting (answer
  // kMasterVolumeWorkerFull at once).
  bool submit(Job job);

private:
  std::shared_ptr<MasterVolume> control_;
  std::shared_ptr<runtime::Strand> strand_;
  std::atomic<std::size_t> waiting_{0}; // submitted, not yet started
};

} // namespace platform
