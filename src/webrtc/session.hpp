#pragma once
// One peer connection with everything that serves it: its signalling worker (a thread that runs
// the offer/answer/candidate jobs in order) and its "webrtc-w2t" listener. The Session is what
// the connection slot holds; it is the one owner of the worker thread.
//
// Threads: the PeerConnection calls from any thread, except that close() is never called on the
// signalling worker (its jobs reach the connection, not the Session). The destructor and
// shutdown() end the worker and join it: they block until its current job returns (close
// interrupts webrtcbin waits at once) and must not run on the worker thread, which holds no
// reference to its Session and so never runs them.
#include "core/channel.hpp"
#include "shell/app.hpp"
#include "webrtc/api.hpp"
#include "webrtc/gst_connection.hpp"
#include "webrtc/ice_servers.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace webrtc {

// Runs jobs in order on its own thread. A job returns an error only for a fatal failure, which
// ends the worker and calls `on_fatal` there (which must only hand work on).
class SignalingWorker {
public:
  using Job = std::function<Status()>;
  using Queue = core::Channel<std::optional<Job>>;

  explicit SignalingWorker(std::function<void()> on_fatal);
  ~SignalingWorker() { stop_and_join(); }
  SignalingWorker(const SignalingWorker&) = delete;
  SignalingWorker& operator=(const SignalingWorker&) = delete;

  // Jobs sent after the stop are refused (send() gives false).
  const Queue::Sender& sender() const { return tx_; }
  // The queued jobs run, then the thread ends; waits for that. Idempotent.
  void stop_and_join();
  // Blocks until every job queued before has run; false when the worker ended first.
  bool flush();

private:
  Queue::Sender tx_;
  std::thread thread_;
};

class Session final : public PeerConnection {
public:
  // Creates and starts the connection with `servers`, its worker and its listener.
  static Result<std::shared_ptr<Session>> create(shell::App& app,
                                                 const std::vector<IceServer>& servers);
  ~Session() override;

  std::string connection_state() const override { return connection_->connection_state(); }
  Result<std::shared_ptr<TrackSender>> add_opus_track(const std::string& device_name) override {
    return connection_->add_opus_track(device_name);
  }
  Status remove_track(const std::shared_ptr<TrackSender>& sender) override {
    return connection_->remove_track(sender);
  }
  Status close() override { return connection_->close(); }
  std::size_t removed_tracks() const override { return connection_->removed_tracks(); }
  std::size_t sending_tracks() const override { return connection_->sending_tracks(); }

  // Closes the connection and waits for the worker to end (at exit, before the application
  // goes: jobs use it).
  void shutdown();

  // Blocks until the signalling jobs queued so far have run (a test's barrier after an event);
  // false when the worker has ended.
  bool flush() { return worker_.flush(); }

  GstPeerConnection& connection() const { return *connection_; }
  const std::shared_ptr<GstPeerConnection>& connection_ptr() const { return connection_; }

private:
  Session(shell::App& app, std::shared_ptr<GstPeerConnection> connection,
          std::function<void()> on_fatal);

  // Declared in the order they are made; they go in reverse: the listener first, then the
  // worker (joined), and only then the connection its jobs use.
  shell::App& app_;
  std::shared_ptr<GstPeerConnection> connection_;
  SignalingWorker worker_;
  shell::ListenerId listener_ = 0;
};

} // namespace webrtc
