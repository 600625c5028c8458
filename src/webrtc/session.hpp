#pragma once
// One peer connection with everything that serves it: its signalling worker (a thread that runs
// the offer/answer/candidate jobs in order) and its "webrtc-w2t" listener. The conversation's
// slot holds the Session, the one owner of the worker thread; captures hold only its connection.
//
// Threads: the connection's calls from any thread, except that close() is never called on the
// signalling worker (its jobs reach the connection, not the Session). The destructor and
// shutdown() end the worker and join it: they block until its current job returns (close
// interrupts webrtcbin waits at once) and must not run on the worker thread, which holds no
// reference to its Session and so never runs them. Every message of the connection's to the page
// passes one gate, which "closed" shuts: nothing of the connection follows its "closed".
#include "core/channel.hpp"
#include "shell/app.hpp"
#include "webrtc/api.hpp"
#include "webrtc/gst_connection.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/options.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// The main window's documents gone so far. A connection's peer lives in the document that
// negotiated it: once that document is gone (a reload, a navigation) nobody answers its offers.
struct MainDocument {
  std::atomic<std::uint64_t> gone{0};
  // A connection was closed for a gone document while no page heard the connection's state.
  std::atomic<bool> closed_unheard{false};
};

// How far the signalling of a conversation's connections got: what a caller (a test) waits on
// rather than on the log's text. A leaf lock taken once per signalling step and state change.
class SignalingRecord {
public:
  // The counts are over every connection the conversation made.
  struct Seen {
    // Counted as "Answer accepted" is logged.
    std::uint64_t answers_accepted = 0;
    // The web app's offers answered, counted as "Offer accepted" is logged.
    std::uint64_t offers_accepted = 0;
    // Counted as "Remote ICE candidate added" is logged.
    std::uint64_t remote_candidates_added = 0;
    // Remote candidates that began their delay, counted once its deadline is taken.
    std::uint64_t remote_candidates_delayed = 0;
    // The state a connection reported last (W3C names), empty before any report.
    std::string signaling_state;
  };

  Seen seen() const;
  // Blocks until `done` holds for what was seen, for at most `bound`; whether it held.
  bool wait_for(const std::function<bool(const Seen&)>& done,
                std::chrono::milliseconds bound) const;

  // Adds one to a count of Seen's.
  void count(std::uint64_t Seen::*what);
  void signaling_state(const std::string& state);

private:
  mutable std::mutex mutex_; // leaf
  mutable std::condition_variable changed_;
  Seen seen_;
};

// What the conversation is given of the shell; every member is required.
struct ShellPorts {
  // The run time of its timers and tasks, and of its connections.
  std::shared_ptr<runtime::Runtime> runtime;
  // The events it sends: to every page, to one window's page, and as text already serialized.
  std::function<Status(const std::string& name, const shell::Json& payload)> emit;
  std::function<Status(const std::string& label, const std::string& name,
                       const shell::Json& payload)>
      emit_to;
  std::function<Status(const std::string& name, const std::string& payload_text)> emit_text;
  // Whether the window's page listens for the event now.
  std::function<bool(const std::string& label, const std::string& event)> page_listens;
  // The native listeners of the web app's events ("webrtc-w2t").
  std::function<shell::ListenerId(const std::string& name, shell::EventHandler handler)> listen;
  std::function<void(shell::ListenerId)> unlisten;
};

// The ports over the shell, as the program hands them.
ShellPorts shell_ports(shell::App& app);

// What a conversation's sessions share with it: the shell's ports, the settings, the hooks
// registered on it (before its first connection, read-only from then on), the main window's
// documents and the signalling's record. The conversation owns it and outlives its sessions.
struct Shared {
  const ShellPorts shell;
  const Options options;
  Hooks hooks;
  MainDocument document;
  SignalingRecord signaling;
  // Told, on a run-time task, that a connection closed itself after "failed": its owner lets go
  // of it there, so that what it holds (its ICE sockets among them) goes at the close.
  std::function<void(const PeerConnection&)> closed_after_failure;
};

inline constexpr const char* kStateEvent = "webrtc-connection-state-change";

// Signalling and TURN credentials come from the main window's web app (or native code); an
// event from another window is logged ("Ignoring {what} from window {label}") and refused.
bool accepted_source(const Shared& shared, const shell::Event& event, const char* what);

class Session {
public:
  // Creates and starts the connection with `servers`, its worker and its listener.
  static Result<std::shared_ptr<Session>> create(Shared& shared,
                                                 const std::vector<IceServer>& servers);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the connection and waits for the worker to end (at exit, before the application
  // goes: jobs use it).
  void shutdown();

  // Blocks until the signalling jobs queued so far have run (a test's barrier after an event);
  // false when the worker has ended.
  bool flush() { return worker_.flush(); }

  GstPeerConnection& connection() const { return *connection_; }
  const std::shared_ptr<GstPeerConnection>& connection_ptr() const { return connection_; }

  // Tells the page the connection's state, unless it is closed (its "closed" is the close's).
  void report_state();

  // What the connection's handlers, jobs and watchdogs share: the offers made and answered,
  // and the gate that orders what the page hears of the connection before its "closed".
  struct Negotiation;

private:
  Session(Shared& shared, std::shared_ptr<GstPeerConnection> connection,
          std::function<void()> on_fatal);

  // Declared in the order they are made; they go in reverse: the listener first, then the
  // worker (joined), and only then the connection its jobs use.
  Shared& shared_;
  std::shared_ptr<Negotiation> negotiation_;
  std::shared_ptr<GstPeerConnection> connection_;
  SignalingWorker worker_;
  shell::ListenerId listener_ = 0;
};

} // namespace webrtc
