#pragma once
// The program on the shell: what assemble() was given and every object it made (null in a build
// without it). assemble() hands each one what it uses; nothing looks the program up. Internal to
// src/app.
#include "app/commands.hpp"
#include "app/options.hpp"
#include "app/ports.hpp"
#include "app/start.hpp"
#include "app/windows.hpp"
#include "aux_windows/pool.hpp"
#include "positioner/positioner.hpp"
#include "shell/app.hpp"
#include "shell/single_instance.hpp"
#include "signin/signin.hpp"
#include "store/store.hpp"
#include "tray/tray.hpp"
#include "ui_state/shared.hpp"

#include <memory>

namespace app {

struct Program final : shell::Program {
  Options options;
  Parts parts;
  // The running instance's hand-off listener, from the process's root; null without one.
  std::unique_ptr<shell::SingleInstance> single_instance;

  // Made by assemble(), before the loop runs; the set-up chain starts them on the UI thread
  // before any page exists, so no command or run event finds one not yet started.
  std::shared_ptr<tray::Tray> tray; // with the UI state and a tray icon
  std::unique_ptr<Ending> ending;
  // With DesktopWindows::AuxPoolStoreAndPositioner: the pool, the geometry store and the
  // positioner.
  std::shared_ptr<aux_windows::AuxPool> aux_pool;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<positioner::Positioner> positioner;
  std::unique_ptr<Windows> windows;
  std::shared_ptr<signin::SignIn> sign_in;
  std::shared_ptr<updater::UpdateTask> updater;
  std::unique_ptr<StartRoutine> start;
  std::unique_ptr<Commands> commands;

  // Started by the set-up chain ("setup_store"): the store's saving thread.
  std::shared_ptr<store::Autosave> autosave;
};

inline constexpr const char* kNotAvailable = "not available in this build";

} // namespace app
