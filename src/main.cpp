// Program entry: the single-instance hand-off, then the application on the Qt backend with the
// WebRTC and audio sides plugged in.
#include "app/assembly.hpp"
#include "audio/api.hpp"
#include "audio/stream_table.hpp"
#include "core/log.hpp"
#include "shell/assets.hpp"
#include "shell/qt/qt_backend.hpp"
#include "shell/single_instance.hpp"
#include "webrtc/api.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;

namespace {

// The tray takes its icon from a file: the embedded image is written once into the data folder.
void setup_tray_icon(shell::App& app, const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) {
    ORU_ERROR("oru-redux", "Error setting up tray icon: no data folder");
    return;
  }
  // The data folder was made at start-up (private).
  auto path = *data_dir / "tray-32x32.png";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(kTrayIconPng),
              static_cast<std::streamsize>(kTrayIconPngSize));
    if (!out) {
      ORU_ERROR("oru-redux", "Error setting up tray icon: cannot write {}", path.string());
      return;
    }
  }
  if (auto s = app.backend().set_tray(path.string(), ""); !s.ok())
    ORU_ERROR("oru-redux", "Error setting up tray icon: {}", s.error());
}

app::Seams seams(std::optional<std::filesystem::path> data_dir) {
  app::Seams s;
  s.run_event_hook = [data_dir](shell::App& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Ready) setup_tray_icon(app, data_dir);
  };
  s.setup_webrtc_state = webrtc::setup_webrtc_state;
  s.setup_volume_meter = audio::setup_volume_meter;
  s.close_webrtc_connection = webrtc::close_webrtc_connection;
  s.start_recording = audio::start_recording;
  s.stop_recording = audio::stop_recording;
  s.stop_all_recording = audio::stop_all_recording;
  s.get_input_device_names = audio::get_input_device_names;
  s.register_stream_table = [](shell::App& app) {
    app.manage(audio::make_stream_table());
    app.manage(std::make_shared<webrtc::MediaHooks>(webrtc::MediaHooks{
        .stop_all_recording = audio::stop_all_recording,
        .play_remote_track = audio::play_remote_track,
    }));
  };
  s.at_exit = [](shell::App& app) {
    // Captures first (they write to the connection), then the connection itself.
    audio::shutdown(app);
    (void)webrtc::close_webrtc_connection(app);
    webrtc::shutdown_webrtc(app);
  };
  return s;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);

  auto acquired = shell::acquire_single_instance({}, args.empty() ? "" : args.front());
  std::unique_ptr<shell::SingleInstance> instance;
  if (!acquired.ok()) {
    // Without the hand-off the program still works; a second launch then runs on its own.
    std::fprintf(stderr, "single instance unavailable: %s\n", acquired.error().c_str());
  } else if (std::holds_alternative<shell::HandedOff>(acquired.value())) {
    return 0;
  } else {
    instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(acquired.value()));
  }

  auto backend = std::make_unique<shell::qt::QtBackend>(
      argc, argv,
      shell::qt::QtBackendOptions{
          .assets = [](const std::string& path) { return shell::assets::resolve(path); },
      });
  app::Options options;
  options.args = std::move(args);
  options.single_instance = instance.get();
  auto plugged = seams(options.data_dir);
  return app::build_and_run_app(std::move(backend), options, plugged);
}
