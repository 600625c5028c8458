#pragma once
// The sign-in hand-over as one block for the composition root: the scheme registration, the
// deep link (first argument at start, or handed over by a later launch) and the loopback server,
// all ending in one "login-token" for the main page, kept until that page listens.
#include "signin/pending.hpp"
#include "signin/registration.hpp"
#include "signin/server.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace signin {

inline constexpr const char* kDeepLinkLogTarget = "oru-custom-protocol";

struct SignInOptions {
  ServerOptions server;
  RegistrationOptions registration;
  bool register_scheme = true;
  std::chrono::seconds keep_pending = kKeepPendingToken;
};

struct Ports {
  // Sends "login-token" to the main window's page; see PendingToken for when it is called.
  EmitToken emit;
  // Brings the main window forward, creating it when it does not exist. Any thread.
  std::function<void()> bring_main_window_forward;
};

class SignIn {
public:
  SignIn(SignInOptions options, Ports ports);
  ~SignIn();
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // Registers the scheme on a thread of its own, hands on the token of a sign-in link given as
  // the program's first argument, and starts the server. Failures are logged; the program goes
  // on without the part that failed. Later calls do nothing: the server and the first argument's
  // token belong to the first.
  void start(std::optional<std::string_view> first_arg);
  // Stops the server and waits for the registration. Idempotent.
  void stop();

  // One hand-over of a later launch (its first line): the main window comes forward, and a
  // sign-in link's token goes to the page. Any thread.
  void on_deep_link_request(std::string_view text);
  // The main window's page, on the web origin, began or stopped listening for "login-token".
  void on_main_page_listening(bool listening);

  // The server's endpoints once started (empty when it could not start).
  std::vector<Endpoint> endpoints() const;

private:
  void hand_on(const std::string& token, const char* how);

  SignInOptions options_;
  Ports ports_;
  std::shared_ptr<PendingToken> pending_;
  std::unique_ptr<LoginServer> server_;
  std::atomic<bool> started_{false}; // the set-up chain may run more than once (tests)
  bool server_running_ = false;
  std::thread registration_;
};

} // namespace signin
