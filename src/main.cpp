// Program entry: the single-instance hand-off, then the application on the Qt backend with the
// WebRTC and audio sides plugged in.
#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/assembly.hpp"
#include "audio/api.hpp"
#include "audio/stream_table.hpp"
#include "core/log.hpp"
#include "shell/assets.hpp"
#include "shell/qt/qt_backend.hpp"
#include "shell/single_instance.hpp"
#include "webrtc/api.hpp"

namespace {

app::Seams seams() {
  app::Seams s;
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

}  // namespace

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
  return app::build_and_run_app(std::move(backend), options, seams());
}
