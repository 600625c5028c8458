/*
 * Gathers sign-in tokens from the first argument, from later launches and from the loopback server
 * into one PendingToken, which is also told when the page listens. Tokens from links pass through
 * hand_on() and its refusal check first; the server's callback delivers directly. start() takes
 * effect once, and the destructor runs stop().
 */
#include "signin/signin.hpp"

#include "core/log.hpp"
#include "signin/link.hpp"
#include "signin/request.hpp"

namespace signin {

// `pending_` copies the emit from `ports_`, not from the moved-from parameter, so `ports_` must
// stay declared before it.
SignIn::SignIn(SignInOptions options, Ports ports)
    : options_(std::move(options)), ports_(std::move(ports)),
      pending_(std::make_shared<PendingToken>(ports_.emit, options_.keep_pending)) {}

SignIn::~SignIn() {
  stop();
}

void SignIn::start(std::optional<std::string_view> first_arg) {
  // The flag is never cleared, so a start() after stop() does nothing either.
  if (started_.exchange(true)) return;
  if (options_.register_scheme)
    registration_ = std::thread(
        [registration = options_.registration] { register_deep_link_handler(registration); });

  if (first_arg) {
    ORU_INFO(kDeepLinkLogTarget, "scheme request: {}", loggable_link(*first_arg));
    if (auto token = login_token_from_url(*first_arg)) hand_on(*token, "start");
  }

  // The callback shares ownership of the pending token and does not capture `this`.
  auto pending = pending_;
  server_ = std::make_unique<LoginServer>(
      options_.server, [pending](const LoginTokenPayload& p) { return pending->deliver(p); });
  if (auto s = server_->start(); !s)
    ORU_ERROR(kLoginLogTarget, "{}; signing in through the browser's redirect only", s.error());
  else
    server_running_ = true;
}

void SignIn::stop() {
  if (server_) server_->stop();
  // Waits for the registration to finish, as nothing here interrupts it; once joined, a second
  // call skips it.
  if (registration_.joinable()) registration_.join();
}

void SignIn::on_deep_link_request(std::string_view text) {
  ORU_INFO(kDeepLinkLogTarget, "deep link request: {}", loggable_link(text));
  // Comes before the link is read, so a launch without a token still raises the window.
  if (ports_.bring_main_window_forward) ports_.bring_main_window_forward();
  if (auto token = login_token_from_url(text)) hand_on(*token, "deep link");
}

void SignIn::on_main_page_listening(bool listening) {
  if (auto s = pending_->set_listening(listening); !s)
    ORU_ERROR(kDeepLinkLogTarget, "failed to send message through velmo: {}", s.error());
}

std::vector<Endpoint> SignIn::endpoints() const {
  if (!server_running_) return {};
  return server_->endpoints();
}

void SignIn::hand_on(const std::string& token, const char* how) {
  // The same rule as the loopback server's: a token no sign-in could give is dropped, whichever
  // way it came.
  if (auto why = token_refusal(token)) {
    // The token is a credential: only its length is passed to the log.
    ORU_ERROR(kDeepLinkLogTarget, "refused a sign-in token of {} bytes from the {}: {}",
              token.size(), how, *why);
    return;
  }
  // Kept for the page when it cannot take it now, so a failure here loses nothing.
  if (auto s = pending_->deliver(LoginTokenPayload{token}); !s)
    ORU_ERROR(kDeepLinkLogTarget, "failed to send message through velmo: {}", s.error());
  else
    ORU_DEBUG(kDeepLinkLogTarget, "sign-in token of {} bytes from the {} taken", token.size(), how);
}

} // namespace signin
