// One device's capture started and stopped in the stream table, and the stop of them all: what
// the recorder (recorder.hpp) runs its commands on.
#include "audio/api.hpp"
#include "audio/capture.hpp"
#include "audio/config.hpp"
#include "audio/meter.hpp"
#include "audio/text.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <optional>
#include <vector>

namespace audio {
namespace {

constexpr const char* kTarget = "oru-audio";
constexpr const char* kModuleTarget = "Orupa::audio";

} // namespace

std::string serialize_webrtc_metadata(const std::string& stream_id, const std::string& name,
                                      bool is_internal) {
  // A device name is the sound server's text: invalid UTF-8 in it is repaired, never thrown on.
  const auto text = [](const std::string& t) {
    return shell::Json(t).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
  };
  return fmt::format("{{\"streamId\":{},\"name\":{},\"isInternal\":{}}}", text(stream_id),
                     text(name), is_internal ? "true" : "false");
}

namespace {

// Ends the capture of an entry already taken out of the table (the table lock is held): marks
// its end, signals its cancel channel and takes its track off the connection.
void end_entry(StreamEntry& entry, std::uint64_t mark) {
  entry.capture->mark_end(mark);
  ORU_INFO(kTarget, "closing old stream: JoinHandle {{ .. }} Sender {{ .. }}");
  (void)entry.cancel_tx.send({});
  if (auto s = entry.peer_connection->remove_track(entry.rtp_sender); !s) {
    ORU_WARN(kModuleTarget, "Failed to close old stream: {}", s.error());
  }
}

// Owns the track that a start added until the start's table entry takes it over: every way out
// of the start before that takes the track off the connection again.
class TrackGuard {
public:
  TrackGuard(std::shared_ptr<webrtc::PeerConnection> pc, std::shared_ptr<webrtc::TrackSender> track)
      : pc_(std::move(pc)), track_(std::move(track)) {}
  TrackGuard(const TrackGuard&) = delete;
  TrackGuard& operator=(const TrackGuard&) = delete;
  ~TrackGuard() { remove(); }
  void remove() {
    if (!track_) return;
    if (auto s = pc_->remove_track(track_); !s) {
      ORU_WARN(kModuleTarget, "Failed to close old stream: {}", s.error());
    }
    track_.reset();
  }
  // The table entry owns the track from here on.
  void release() { track_.reset(); }

private:
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<webrtc::TrackSender> track_;
};

} // namespace

core::Status start_recording_for_device(StreamTable& streams, const std::string& device_name,
                                        StartTicket ticket) {
  const auto& ports = streams.ports;
  ORU_INFO(kTarget, "Start Recording for device {}", cut_for_log(device_name));
  // Marked with the first number of this start's command, the old capture's watcher spares
  // every capture of this command and of later ones.
  (void)stop_recording_before(streams, device_name, ticket.first);

  // The device is looked up and its capture worked out before anything is added to the
  // connection: a start that cannot capture fails with nothing to undo.
  const bool own_device = device_name == kOwnDeviceName;
  auto device = find_device_by_name(*streams.ports.host, device_name);
  if (!device) {
    // The texts of the steps at which a start found out before: the own device is
    // not asked whether it is an output, so its lookup failure is the set-up's text.
    if (own_device) return core::err(device.error());
    return core::err("failed to check if device is output: " + device.error());
  }
  bool is_internal = own_device;
  if (!own_device) {
    auto outputs = (*device)->output_configs();
    if (!outputs) return core::err("failed to check if device is output: " + outputs.error());
    is_internal = !outputs->empty();
  }
  auto setup_failed = [&ports](const std::string& error) {
    ORU_ERROR(kTarget, "failed to record and stream over webrtc: {}", error);
    if (error.find("screen capture") != std::string::npos &&
        error.find("declined TCCs") != std::string::npos) {
      (void)ports.emit("screen-capture-error", nullptr);
    }
    return core::err(error);
  };
  auto prepared = prepare_capture(std::move(device).value());
  if (!prepared) return setup_failed(prepared.error());

  // The rest runs inside the conversation's track port, under its lock: a close waits until
  // the capture is in the table (or gone again), and the port reports the state after.
  return streams.ports.tracks->add_track(
      device_name,
      [&](const std::shared_ptr<webrtc::PeerConnection>& pc,
          const std::shared_ptr<webrtc::TrackSender>& rtp_sender) -> core::Status {
        TrackGuard track_guard(pc, rtp_sender);
        ORU_DEBUG(kTarget, "received sender TrackSender {{ track_id: {} }}",
                  cut_for_log(rtp_sender->track_id()));
        ORU_DEBUG(kTarget, "track id: {}", cut_for_log(rtp_sender->track_id()));
        ORU_DEBUG(kTarget, "calling record_and_stream_over_webrtc for device: {}",
                  cut_for_log(device_name));
        const std::string stream_id = rtp_sender->stream_id();

        if (!ports.emit_text("webrtc-metadata",
                             serialize_webrtc_metadata(stream_id, device_name, is_internal)))
          return core::err("failed to send message through velmo");

        auto capture = start_capture(streams, std::move(prepared).value(), rtp_sender,
                                     streams.level_sender.clone(), ticket.seq);
        if (!capture) return setup_failed(capture.error());
        auto state = capture->state;
        auto watcher = streams.threads->spawn(
            "oru-watcher", [&streams, state] { audio_thread_watcher(streams, state); });
        if (!watcher) {
          // Without a watcher nothing would notice the capture's end: stop it here.
          (void)capture->cancel_tx.send({});
          return core::err(watcher.error());
        }

        std::lock_guard table_lock(streams.mutex);
        if (pc->is_closed()) {
          // Closed meanwhile by a close that did not wait for this start: its "closed" has
          // stopped every capture in the table already, and would never reach this one.
          (void)capture->cancel_tx.send({});
          track_guard.release(); // a closed connection has no track to take off
          return core::err("connection closed");
        }
        auto it = streams.entries.find(device_name);
        if (state->ended || streams.shutting_down) {
          // The capture is already over and its watcher's stop-all may have looked at the table
          // before this insert (or the program is stopping every capture): keep it out, as that
          // stop-all would have removed it.
          (void)capture->cancel_tx.send({});
          track_guard.remove();
        } else if (it != streams.entries.end() && it->second.capture_seq > ticket.seq) {
          // A later start of this device passed its stop together with this one and got here
          // first: this capture gives way, so that one capture of the device runs and a stop
          // reaches it.
          ORU_INFO(kTarget, "a later start of device {} replaces this one",
                   cut_for_log(device_name));
          state->mark_end(ticket.first);
          (void)capture->cancel_tx.send({});
          track_guard.remove();
        } else {
          if (it != streams.entries.end()) {
            // An earlier start of this device passed its stop together with this one and stored
            // its capture meanwhile: stop that capture, or it would run on where no stop can
            // reach it.
            ORU_INFO(kTarget, "an earlier start of device {} is replaced by this one",
                     cut_for_log(device_name));
            StreamEntry old = std::move(it->second);
            streams.entries.erase(it);
            end_entry(old, ticket.first);
          }
          streams.entries[device_name] = StreamEntry{
              *watcher, std::move(capture->cancel_tx), pc, rtp_sender, ticket.seq, state};
          track_guard.release();
        }
        return {};
      });
}

bool stop_recording_before(StreamTable& table, const std::string& device_name,
                           std::optional<std::uint64_t> before) {
  ORU_INFO(kTarget, "Stopping Recording for device {}", cut_for_log(device_name));
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(device_name);
  if (it == table.entries.end()) return false;
  if (before && it->second.capture_seq >= *before) return false;
  StreamEntry entry = std::move(it->second);
  table.entries.erase(it);
  // A capture stopped by a watcher's run inherits that run's mark, so that its own run spares
  // the same newer captures; one stopped by a start, the start's (StartTicket::first).
  end_entry(entry, before.value_or(table.next_capture_seq.load()));
  return true;
}

void stop_all_recording_before(StreamTable& table, std::optional<std::uint64_t> before) {
  ORU_INFO(kTarget, "Stopping all streams");
  (void)table.ports.emit("audio-all-stopped", nullptr);
  std::vector<std::string> names;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [name, entry] : table.entries) {
      if (!before || entry.capture_seq < *before) names.push_back(name);
    }
  }
  for (const auto& name : names)
    (void)stop_recording_before(table, name, before);
}

} // namespace audio
