// The capture commands: start (one device or every output device), stop, stop-all, the device
// list, and the stop at exit.
#include "audio/api.hpp"
#include "audio/capture.hpp"
#include "audio/config.hpp"
#include "audio/text.hpp"
#include "audio/volume.hpp"
#include "core/log.hpp"
#include "shell/app.hpp"

#include <fmt/format.h>

namespace audio {
namespace {

constexpr const char* kTarget = "oru-audio";
constexpr const char* kModuleTarget = "Orupa::audio";
constexpr const char* kInternal = "internal";
constexpr const char* kOwnDevice = "Oru Computer Audio";

shell::Json microphone_json(const std::string& name, bool is_default, bool is_internal) {
  // nlohmann::json keeps keys sorted: default, id, isBluetooth, isInternal, label, name.
  return shell::Json{{"id", name},
                     {"label", name},
                     {"name", name},
                     {"default", is_default},
                     {"isInternal", is_internal},
                     {"isBluetooth", false}};
}

} // namespace

std::string serialize_webrtc_metadata(const std::string& stream_id, const std::string& name,
                                      bool is_internal) {
  return fmt::format("{{\"streamId\":{},\"name\":{},\"isInternal\":{}}}",
                     shell::Json(stream_id).dump(), shell::Json(name).dump(),
                     is_internal ? "true" : "false");
}

std::shared_ptr<StreamTable> make_stream_table() {
  return std::make_shared<StreamTable>();
}

core::Status start_recording_for_device(shell::App& app, const std::string& device_name,
                                        webrtc::ConnectionSlot& connection, StreamTable& streams,
                                        const VolumeSender& volume_sender) {
  ORU_INFO(kTarget, "Start Recording for device {}", debug_quote(device_name));
  (void)stop_recording(app, device_name);
  // Numbered after the stop of the old capture, so that its watcher spares this one.
  const std::uint64_t seq = streams.next_capture_seq++;

  std::lock_guard slot_lock(connection.mutex);
  core::Result<std::shared_ptr<webrtc::PeerConnection>> got = core::err("no connection");
  if (auto provider = app.try_state<ConnectionProvider>(); provider && provider->get) {
    got = provider->get(app, connection);
  } else {
    got = default_connection(app, connection);
  }
  if (!got) return core::err(got.error());
  std::shared_ptr<webrtc::PeerConnection> pc = *got;
  if (!pc) return core::err("new_peer_connection failed: no connection");

  auto sender = pc->add_opus_track(device_name);
  if (!sender) return core::err("failed to create track: " + sender.error());
  std::shared_ptr<webrtc::TrackSender> rtp_sender = *sender;
  ORU_DEBUG(kTarget, "received sender TrackSender {{ track_id: {} }}",
            debug_quote(rtp_sender->track_id()));
  ORU_DEBUG(kTarget, "track id: {}", debug_quote(rtp_sender->track_id()));
  ORU_DEBUG(kTarget, "calling record_and_stream_over_webrtc for device: {}", device_name);
  const std::string stream_id = rtp_sender->stream_id();

  bool is_internal = device_name == kOwnDevice;
  if (!is_internal) {
    auto output = is_output_device(*host_of(app), device_name);
    if (!output) return core::err("failed to check if device is output: " + output.error());
    is_internal = *output;
  }
  if (!app.emit_text("webrtc-metadata",
                     serialize_webrtc_metadata(stream_id, device_name, is_internal)))
    return core::err("failed to send message through velmo");

  auto capture =
      record_and_stream_over_webrtc(app, rtp_sender, device_name, volume_sender.clone(), seq);
  if (!capture) {
    ORU_ERROR(kTarget, "failed to record and stream over webrtc: {}", capture.error());
    if (capture.error().find("screen capture") != std::string::npos &&
        capture.error().find("declined TCCs") != std::string::npos) {
      (void)app.emit("screen-capture-error", nullptr);
    }
    return core::err(capture.error());
  }
  auto state = capture->state;
  auto watcher =
      streams.threads->spawn("oru-watcher", [&app, state] { audio_thread_watcher(app, state); });
  if (!watcher) {
    // Without a watcher nothing would notice the capture's end: stop it here.
    (void)capture->cancel_tx.send({});
    (void)pc->remove_track(rtp_sender);
    return core::err(watcher.error());
  }

  {
    std::lock_guard table_lock(streams.mutex);
    if (state->ended) {
      // The capture is already over and its watcher's stop-all may have looked at the table
      // before this insert: keep it out, as that stop-all would have removed it.
      if (auto s = pc->remove_track(rtp_sender); !s) {
        ORU_WARN(kModuleTarget, "Failed to close old stream: {}", s.error());
      }
    } else {
      streams.entries[device_name] =
          StreamEntry{*watcher, std::move(capture->cancel_tx), pc, rtp_sender, seq, state};
    }
    (void)app.emit("webrtc-connection-state-change", pc->connection_state());
  }
  return {};
}

core::Result<shell::Json> start_recording(shell::App& app, const std::string& device_name) {
  ORU_INFO(kTarget, "Start Recording {}", debug_quote(device_name));
  if (auto analytics = app.try_state<Analytics>(); analytics && analytics->track_event) {
    analytics->track_event(app, "Velmo Start Recording requested",
                           shell::Json{{"device", device_name}});
  }
  if (device_name != kInternal) {
    auto s = start_recording_for_device(app, device_name, *app.state<webrtc::ConnectionSlot>(),
                                        *app.state<StreamTable>(), *app.state<VolumeSender>());
    if (!s) return core::err(s.error());
    return shell::Json(nullptr);
  }
  auto devices = host_of(app)->devices();
  if (!devices) return core::err("can't get output devices: " + debug_quote(devices.error()));
  for (auto& d : *devices) {
    if (!has_output_config(*d)) continue;
    if (!select_input_config(*d, true)) continue;
    std::shared_ptr<Device> device = std::move(d);
    app.runtime().spawn([&app, device] {
      auto name = device->name();
      if (!name) {
        ORU_ERROR(kTarget, "failed to get device name: {}", debug_quote(name.error()));
        return;
      }
      auto s = start_recording_for_device(app, *name, *app.state<webrtc::ConnectionSlot>(),
                                          *app.state<StreamTable>(), *app.state<VolumeSender>());
      if (!s)
        ORU_ERROR(kTarget, "failed to start recording for output device: {}",
                  debug_quote(s.error()));
    });
  }
  return shell::Json(nullptr);
}

bool stop_recording_before(shell::App& app, const std::string& device_name,
                           std::optional<std::uint64_t> before) {
  ORU_INFO(kTarget, "Stopping Recording for device {}", device_name);
  auto table = app.state<StreamTable>();
  std::lock_guard lock(table->mutex);
  auto it = table->entries.find(device_name);
  if (it == table->entries.end()) return false;
  if (before && it->second.capture_seq >= *before) return false;
  StreamEntry entry = std::move(it->second);
  table->entries.erase(it);
  // A capture stopped by a watcher's run inherits that run's mark, so that its own run spares
  // the same newer captures.
  entry.capture->mark_end(before.value_or(table->next_capture_seq.load()));
  ORU_INFO(kTarget, "closing old stream: JoinHandle {{ .. }} Sender {{ .. }}");
  (void)entry.cancel_tx.send({});
  if (auto s = entry.peer_connection->remove_track(entry.rtp_sender); !s) {
    ORU_WARN(kModuleTarget, "Failed to close old stream: {}", s.error());
  }
  return true;
}

bool stop_recording(shell::App& app, const std::string& device_name) {
  return stop_recording_before(app, device_name, std::nullopt);
}

void stop_all_recording_before(shell::App& app, std::optional<std::uint64_t> before) {
  ORU_INFO(kTarget, "Stopping all streams");
  (void)app.emit("audio-all-stopped", nullptr);
  auto table = app.state<StreamTable>();
  std::vector<std::string> names;
  {
    std::lock_guard lock(table->mutex);
    for (const auto& [name, entry] : table->entries) {
      if (!before || entry.capture_seq < *before) names.push_back(name);
    }
  }
  for (const auto& name : names)
    (void)stop_recording_before(app, name, before);
}

void stop_all_recording(shell::App& app) {
  stop_all_recording_before(app, std::nullopt);
}

core::Result<shell::Json> get_input_device_names(shell::App& app) {
  ORU_DEBUG(kModuleTarget, "command: get_input_device_names");
  auto host = host_of(app);
  std::string default_input_name = "invalid";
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
    std::string name = n ? *n : std::string("failed_to_get_name");
    list.push_back(microphone_json(name, name == default_input_name, name == kOwnDevice));
  }
  list.push_back(microphone_json(kInternal, false, true));
  return list;
}

void shutdown(shell::App& app) {
  auto table = app.try_state<StreamTable>();
  if (!table) return;
  table->shutting_down = true;
  stop_all_recording(app);
  if (auto volume = app.try_state<VolumeSender>()) volume->close();
  table->threads->join_all(std::chrono::seconds(3));
}

} // namespace audio
