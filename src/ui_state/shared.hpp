#pragma once
// The shared copy of the web app's UI state, made by the composition root and handed to those
// that read it. Only "redux_state_update" replaces it; the tray, the analytics client and the
// positioner read it, and the root registers what hears a sign-in and each change.
//
// Locks (the README's "Threads and locks"): the state's lock is a leaf, held only to copy or swap
// the value, so no reader waits for anything but it. Replacements take the update lock first and
// hold it across the sign-in hooks (analytics' takes the sender's queue), so one replacement
// hands its id on before the next is compared. Change hooks run after both are released.
#include "ui_state/state.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace ui_state {

class SharedUiState {
public:
  // Called with the new user's id, under the update lock and before the replacement, when a
  // state with a user replaces one without: it must only hand the id on (it may not wait for the
  // network) and never update.
  using SignInHook = std::function<void(const std::string& user_id)>;
  // Called after a replacement, once the lock is released, on the replacing thread.
  using ChangeHook = std::function<void()>;

  // Replaces the state when `next` differs from it; true when it did.
  bool update(UiState next);
  UiState current() const;
  void add_sign_in_hook(SignInHook hook);
  void add_change_hook(ChangeHook hook);

private:
  std::mutex update_mutex_;  // held across one update, its sign-in hooks included
  mutable std::mutex mutex_; // the state's lock: a leaf
  UiState state_;
  std::vector<SignInHook> sign_in_hooks_; // under update_mutex_
  std::vector<ChangeHook> change_hooks_;
};

} // namespace ui_state
