#include "ui_state/shared.hpp"

#include "core/log.hpp"

namespace ui_state {
namespace {
constexpr const char* kTarget = "oru-redux";
} // namespace

bool SharedUiState::update(UiState next) {
  std::vector<ChangeHook> hooks;
  {
    std::lock_guard update(update_mutex_);
    bool had_user = false;
    {
      std::lock_guard lock(mutex_);
      had_user = user_id(state_).has_value();
    }
    // Handed on before the replacement, so that the identify leaves ahead of every event that
    // carries the new id (those read it only after the replacement).
    if (!had_user)
      if (auto id = user_id(next))
        for (const auto& hook : sign_in_hooks_)
          hook(*id);
    std::lock_guard lock(mutex_);
    if (next == state_) return false;
    ORU_INFO(kTarget, "Updating redux state: {}", log_text(next));
    state_ = std::move(next);
    hooks = change_hooks_;
  }
  for (const auto& hook : hooks)
    hook();
  return true;
}

UiState SharedUiState::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void SharedUiState::add_sign_in_hook(SignInHook hook) {
  std::lock_guard update(update_mutex_);
  sign_in_hooks_.push_back(std::move(hook));
}

void SharedUiState::add_change_hook(ChangeHook hook) {
  std::lock_guard lock(mutex_);
  change_hooks_.push_back(std::move(hook));
}

} // namespace ui_state
