// The recorder's commands: start (one device or every output device), stop, stop-all, the
// device list, and the stop at exit.
#include "audio/recorder.hpp"

#include "audio/config.hpp"
#include "audio/meter.hpp"
#include "audio/stream_table.hpp"
#include "audio/text.hpp"
#include "core/log.hpp"
#include "shell/app.hpp"

#include <fmt/format.h>
#include <optional>
#include <vector>

namespace audio {
namespace {

constexpr const char* kTarget = "oru-audio";
constexpr const char* kModuleTarget = "Orupa::audio";
constexpr const char* kInternal = "internal";

shell::Json microphone_json(const std::string& name, bool is_default, bool is_internal) {
  // nlohmann::json keeps keys sorted: default, id, isBluetooth, isInternal, label, name.
  return shell::Json{{"id", name},
                     {"label", name},
                     {"name", name},
                     {"default", is_default},
                     {"isInternal", is_internal},
                     {"isBluetooth", false}};
}

// The error answer for a name past the cap, or nothing.
std::optional<std::string> refuse_long_name(const char* what, const std::string& device_name) {
  // Counts bytes, not characters, and a name exactly at the cap passes. The log gets a shortened
  // name, and the answer only its length.
  if (device_name.size() <= kMaxDeviceNameBytes) return std::nullopt;
  ORU_WARN(kTarget, "{} refused: device name {} is longer than {} bytes", what,
           cut_for_log(device_name), kMaxDeviceNameBytes);
  return fmt::format("device name too long: {} bytes (at most {})", device_name.size(),
                     kMaxDeviceNameBytes);
}

} // namespace

// Fills in the ports that come from the running app and leaves the others as given. The two emit
// lambdas hold the app by reference, so it must outlive every copy of the returned ports.
Ports with_shell(shell::App& app, Ports ports) {
  ports.emit = [&app](const std::string& name, const shell::Json& payload) {
    return app.emit(name, payload);
  };
  ports.emit_text = [&app](const std::string& name, const std::string& text) {
    return app.emit_text(name, text);
  };
  ports.spawn = app.spawner();
  ports.clock = app.runtime().clock_ptr();
  return ports;
}

// Held by shared_ptr because the tasks that start() spawns keep the table too.
Recorder::Recorder(Ports ports) : table_(std::make_shared<StreamTable>(std::move(ports))) {}

core::Status Recorder::setup() {
  return setup_level_meter(*table_);
}

// A named device is started within the call, and its failure is the answer. For "internal" the
// call only picks the devices and spawns one task for each, so it answers success without waiting
// for them and their failures go to the log.
core::Result<shell::Json> Recorder::start(const std::string& device_name) {
  // Before anything else, the log and the analytics event included: a name no device can have.
  if (auto refused = refuse_long_name("Start Recording", device_name)) return core::err(*refused);
  ORU_INFO(kTarget, "Start Recording {}", cut_for_log(device_name));
  auto& table = *table_;
  table.ports.analytics->track_event("Velmo Start Recording requested",
                                     shell::Json{{"device", device_name}});
  if (device_name != kInternal) {
    const std::uint64_t seq = table.next_capture_seq++;
    ORU_TRY(start_recording_for_device(table, device_name, StartTicket{seq, seq}));
    return shell::Json(nullptr);
  }
  auto devices = table.ports.host->devices();
  if (!devices) return core::err("can't get output devices: " + debug_quote(devices.error()));
  std::vector<std::shared_ptr<Device>> outputs;
  for (auto& d : *devices) {
    // Devices that cannot be captured as outputs are dropped before the numbers are drawn, so the
    // block fits the tasks exactly.
    if (!has_output_config(*d)) continue;
    if (!select_input_config(*d, true)) continue;
    outputs.push_back(std::move(d));
  }
  // One block of numbers for the whole run, taken before any of its tasks stops an old capture.
  const std::uint64_t first = table.next_capture_seq.fetch_add(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // With the counter at 7 and three outputs, the tickets are {7, 7}, {8, 7} and {9, 7}, and the
    // next start gets 10.
    const StartTicket ticket{first + i, first};
    // The task can outlast this call, so it holds its own reference to the table and a copy of the
    // ticket.
    table.ports.spawn([table = table_, device = std::move(outputs[i]), ticket] {
      auto name = device->name();
      if (!name) {
        ORU_ERROR(kTarget, "failed to get device name: {}", debug_quote(name.error()));
        return;
      }
      auto s = start_recording_for_device(*table, *name, ticket);
      if (!s)
        ORU_ERROR(kTarget, "failed to start recording for output device: {}",
                  cut_for_log(s.error(), 512));
    });
  }
  return shell::Json(nullptr);
}

bool Recorder::stop(const std::string& device_name) {
  // No capture has a name past the cap: nothing to look up (and nothing long to log).
  if (refuse_long_name("Stopping Recording", device_name)) return false;
  return stop_recording_before(*table_, device_name, std::nullopt);
}

void Recorder::stop_all() {
  stop_all_recording_before(*table_, std::nullopt);
}

core::Result<shell::Json> Recorder::input_device_names() {
  ORU_DEBUG(kModuleTarget, "command: get_input_device_names");
  auto host = table_->ports.host;
  std::string default_input_name = "invalid";
  // If the default device or its name cannot be had, the placeholder stays, and no entry is marked
  // as default unless a device bears that very name.
  if (auto d = host->default_input_device()) {
    if (auto n = d->name()) default_input_name = *n;
  }
  ORU_WARN(kModuleTarget, "default input name: {}", debug_quote(default_input_name));
  auto devices = host->devices();
  if (!devices) return core::err("can't get devices: " + debug_quote(devices.error()));
  shell::Json list = shell::Json::array();
  for (auto& d : *devices) {
    if (!select_input_config(*d, false)) continue;
    auto n = d->name();
    // A device whose name cannot be read stays in the list under a placeholder.
    std::string name = n ? *n : std::string("failed_to_get_name");
    list.push_back(microphone_json(name, name == default_input_name, name == kOwnDeviceName));
  }
  // Not a device but the name that start() takes to mean the output devices, added last even when
  // no microphone was found.
  list.push_back(microphone_json(kInternal, false, true));
  return list;
}

core::Status Recorder::play_remote_track(std::shared_ptr<webrtc::RemoteTrack> track) {
  return audio::play_remote_track(*table_, std::move(track));
}

// The order matters: stops only signal, so the join comes last, when the captures have been told
// to end and the level feed is closed. Joining first would wait for threads that nobody had asked
// to finish.
void Recorder::shutdown() {
  table_->shutting_down = true;
  stop_all();
  table_->level_sender.close();
  table_->threads->join_all(std::chrono::seconds(3));
}

} // namespace audio
