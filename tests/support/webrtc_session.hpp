#pragma once
// One application over the fake shell with the conversation set up, the main window "orupa"
// open, and audio hooks that record what the connection hands over.
#include "shell/plugins.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/web_peer.hpp"
#include "webrtc/api.hpp"
#include "webrtc/conversation.hpp"
#include "webrtc/gst_connection.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/options.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>

namespace webrtc_test {

using test_support::LogCapture;
using test_support::LogLine;
using Seen = webrtc::SignalingRecord::Seen;

inline webrtc::Options test_options() {
  webrtc::Options o;
  o.main_window = "orupa";
  o.stun_server = ""; // nothing leaves the machine
  o.remote_candidate_delay = std::chrono::milliseconds(0);
  return o;
}

namespace detail {
// Made before the app, whose run time it drives.
struct SessionClock {
  std::shared_ptr<runtime::ManualClock> manual;
};
} // namespace detail

class Session : public detail::SessionClock, public test_support::FakeApp {
public:
  explicit Session(webrtc::Options options = test_options(), bool manual_clock = false,
                   bool hooks = true, bool send_credentials = true)
      : SessionClock{manual_clock ? std::make_shared<runtime::ManualClock>() : nullptr},
        FakeApp(manual) {
    webrtc::ensure_gstreamer();
    app->set_trusted_origins({shell::kLocalOrigin});
    // A page's events arrive through the event plugin, as in the program.
    plugins = shell::install_plugins(*app, {.windows = test_support::program_windows()});
    auto ports = webrtc::shell_ports(*app);
    // The signalling listeners that are live, so that a test sees one go with its connection.
    // Shared: the conversation may outlive the session's own members.
    ports.listen = [live = listeners_, listen = ports.listen](const std::string& name,
                                                              shell::EventHandler handler) {
      auto id = listen(name, std::move(handler));
      std::lock_guard lock(live->mutex);
      live->names[id] = name;
      return id;
    };
    ports.unlisten = [live = listeners_, unlisten = ports.unlisten](shell::ListenerId id) {
      unlisten(id);
      std::lock_guard lock(live->mutex);
      live->names.erase(id);
    };
    conversation = std::make_shared<webrtc::Conversation>(std::move(ports), options);
    if (hooks) {
      conversation->add_closed_hook([this] {
        ++stop_all_calls;
        if (on_stop_all) on_stop_all();
      });
      conversation->set_track_player(
          [this](std::shared_ptr<webrtc::RemoteTrack> t) -> core::Status {
            std::lock_guard lock(mutex_);
            remote_tracks_.push_back(t);
            if (refuse_tracks) return core::err("Received track with unsupported codec: test");
            return {};
          });
    }
    // As the assembly adds them.
    app->listen("webrtc-turn-credentials",
                [c = conversation.get()](const shell::Event& e) { c->handle_turn_credentials(e); });
    app->add_page_listening_hook([c = conversation.get()](const shell::App::PageListening& change) {
      c->on_page_listening(change);
    });
    EXPECT_TRUE(conversation->setup().ok());
    shell::WindowConfig main;
    main.label = "orupa";
    main.url = std::string(shell::kLocalOrigin) + "/";
    EXPECT_TRUE(app->create_window(main).ok());
    if (send_credentials)
      (void)app->emit("webrtc-turn-credentials",
                      shell::Json{{"turnCredentials", shell::Json::array()}});
  }

  ~Session() override {
    conversation->shutdown();
    runtime->shutdown();
  }

  std::shared_ptr<webrtc::PeerConnection> connect() {
    auto c = conversation->connect();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return c.ok() ? c.value() : nullptr;
  }
  std::shared_ptr<webrtc::TrackSender> add_track(const std::shared_ptr<webrtc::PeerConnection>& c,
                                                 const std::string& device = "Test Mic") {
    auto t = c->add_opus_track(device);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    return t.ok() ? t.value() : nullptr;
  }
  static std::shared_ptr<webrtc::GstPeerConnection>
  gst(const std::shared_ptr<webrtc::PeerConnection>& c) {
    return std::dynamic_pointer_cast<webrtc::GstPeerConnection>(c);
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto& d : backend->delivered_named("orupa", "webrtc-connection-state-change"))
      out.push_back(d.payload);
    return out;
  }
  std::vector<shell::Json> t2w() const {
    std::vector<shell::Json> out;
    for (auto& d : backend->delivered_named("orupa", "webrtc-t2w"))
      out.push_back(d.payload);
    return out;
  }
  std::vector<shell::Json> t2w_with(const char* key) const {
    std::vector<shell::Json> out;
    for (auto& m : t2w())
      if (!m[key].is_null()) out.push_back(m);
    return out;
  }
  // The stream id the page was told for a device's track (its last "webrtc-metadata").
  std::string stream_id_of(const std::string& device) const {
    std::string stream_id;
    for (const auto& d : backend->delivered_named("orupa", "webrtc-metadata"))
      if (d.payload["name"] == device) stream_id = d.payload["streamId"];
    return stream_id;
  }
  // The source that the last offer names for a device's track.
  std::uint32_t ssrc_of(const std::string& device) const {
    const auto stream_id = stream_id_of(device);
    const auto offers = t2w_with("offer");
    if (stream_id.empty() || offers.empty()) return 0;
    for (const auto& m : webrtc::media_identities(offers.back()["offer"]["sdp"].get<std::string>()))
      if (m.msid.rfind(stream_id + " ", 0) == 0 && !m.ssrcs.empty()) return m.ssrcs[0];
    return 0;
  }
  // How far the negotiation got, so that a failed wait says which step broke.
  std::string road() const {
    std::string states_seen;
    for (const auto& st : states())
      states_seen += (states_seen.empty() ? "" : " ") + st;
    const auto seen = conversation->signaling().seen();
    return "offers signalled " + std::to_string(t2w_with("offer").size()) + ", answers accepted " +
           std::to_string(seen.answers_accepted) + ", remote offers accepted " +
           std::to_string(seen.offers_accepted) + ", local candidates signalled " +
           std::to_string(t2w_with("iceCandidate").size()) + ", remote candidates added " +
           std::to_string(seen.remote_candidates_added) + ", states [" + states_seen + "]";
  }
  // Waits until the page was told of state `s` (woken by each delivery to it).
  bool wait_state(const std::string& s,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return backend->wait_deliveries(
        "orupa",
        [&](const std::vector<shell::fake::Delivered>& seen) {
          return std::any_of(seen.begin(), seen.end(), [&](const shell::fake::Delivered& d) {
            return d.name == "webrtc-connection-state-change" && d.payload == s;
          });
        },
        timeout);
  }
  // Answers the conversation has applied, over all its connections.
  std::uint64_t answers_accepted() const {
    return conversation->signaling().seen().answers_accepted;
  }
  // Waits until `done` holds for how far the conversation's signalling got (woken by each
  // answer applied and each signalling state reported).
  bool wait_signaling(const std::function<bool(const Seen&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return conversation->signaling().wait_for(done, timeout);
  }
  // The waits for the ICE server list begun, each counted once its deadline is taken.
  std::uint64_t ice_server_waits() const {
    auto& slot = conversation->ice_servers();
    std::lock_guard lock(slot.mutex);
    return slot.waits;
  }
  static bool wait(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return test_support::eventually(pred, timeout);
  }
  // Moves the manual clock in steps; each step returns once the timers it made due have run
  // (and what they queued on the run time).
  void advance(std::chrono::milliseconds total,
               std::chrono::milliseconds step = std::chrono::milliseconds(1000)) {
    for (auto done = std::chrono::milliseconds(0); done < total; done += step) {
      auto meeting = arm_meeting(step);
      manual->advance(step);
      meet(*meeting);
      settle();
    }
  }
  // Returns once every timer due now has fired and every task queued on the run time before
  // has finished (twice over, for what those tasks queued).
  void settle() {
    for (int round = 0; round < 2; ++round) {
      auto meeting = arm_meeting(std::chrono::milliseconds(0));
      if (manual) manual->advance(std::chrono::milliseconds(0)); // wakes the manual timer loop
      meet(*meeting);
    }
  }
  // Returns once the signalling jobs queued so far have run.
  void flush(const std::shared_ptr<webrtc::PeerConnection>& c) {
    ASSERT_TRUE(c);
    EXPECT_TRUE(conversation->flush(*c)) << "the signalling worker has ended";
  }
  // Any connection state reported from now on (until unlistened) fails the test at once.
  shell::ListenerId forbid_state_reports() {
    return app->listen("webrtc-connection-state-change", [](const shell::Event& e) {
      ADD_FAILURE() << "state reported: " << e.payload.dump();
    });
  }
  // The conversation's native listeners of `name` that are live now.
  std::size_t live_listeners(const std::string& name) const {
    std::lock_guard lock(listeners_->mutex);
    return static_cast<std::size_t>(std::count_if(listeners_->names.begin(),
                                                  listeners_->names.end(),
                                                  [&](const auto& l) { return l.second == name; }));
  }
  std::vector<std::shared_ptr<webrtc::RemoteTrack>> remote_tracks() const {
    std::lock_guard lock(mutex_);
    return remote_tracks_;
  }

  std::shared_ptr<shell::Plugins> plugins;
  std::shared_ptr<webrtc::Conversation> conversation;
  LogCapture log;
  std::atomic<int> stop_all_calls{0};
  // Runs where the program stops its captures; set before the first connection.
  std::function<void()> on_stop_all;
  std::atomic<bool> refuse_tracks{false};

private:
  // A timer `delay` from now that puts one task on every pool worker; they meet once every
  // task queued before them has finished. A task that holds its worker for long (a pipeline
  // stopping under load) only makes the meeting end after a few seconds, unmet.
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    std::size_t arrived = 0, left = 0, expected = 0;
  };
  std::shared_ptr<Meeting> arm_meeting(std::chrono::milliseconds delay) {
    auto meeting = std::make_shared<Meeting>();
    meeting->expected = runtime->threads();
    std::weak_ptr<runtime::Runtime> weak = runtime;
    runtime->after(delay, [meeting, weak] {
      auto r = weak.lock();
      if (!r) return;
      for (std::size_t i = 0; i < meeting->expected; ++i)
        r->spawn([meeting] {
          std::unique_lock lock(meeting->m);
          ++meeting->arrived;
          meeting->cv.notify_all();
          meeting->cv.wait_for(lock, std::chrono::seconds(3),
                               [&] { return meeting->arrived >= meeting->expected; });
          ++meeting->left;
          meeting->cv.notify_all();
        });
    });
    return meeting;
  }
  // The run time's manual timer loop can miss an advance that lands while it is firing
  // timers; a zero advance while we wait wakes it again.
  void meet(Meeting& meeting) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(meeting.m);
    while (meeting.arrived < meeting.expected && meeting.left < meeting.expected) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the run time did not come to rest";
        return;
      }
      if (meeting.cv.wait_for(lock, std::chrono::milliseconds(50), [&] {
            return meeting.arrived >= meeting.expected || meeting.left >= meeting.expected;
          }))
        break;
      if (manual) {
        lock.unlock();
        manual->advance(std::chrono::milliseconds(0));
        lock.lock();
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<webrtc::RemoteTrack>> remote_tracks_;
  struct Listeners {
    std::mutex mutex;
    std::map<shell::ListenerId, std::string> names;
  };
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

} // namespace webrtc_test
