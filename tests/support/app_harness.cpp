/*
 * Runs the program over a fake backend in two ways. Harness assembles it from options and parts,
 * starts it and leaves the test to move the clock through fire_timers. ProgramRun gives the whole
 * build-and-run call a thread and collects its exit code. local_options supplies settings that
 * point the web addresses at loopback.
 */
#include "support/app_harness.hpp"

#include <future>

namespace test_support {

app::Options local_options() {
  app::Options o;
  o.install_log = false;
  o.data_dir = kHarnessDataDir;
  for (auto& base : o.endpoints.web_bases)
    base = "http://127.0.0.1:9";
  o.endpoints.update_function = "http://127.0.0.1:9/updatesForVelmo";
  o.online_check_timeout = 2s;
  // Nothing written to the user's desktop settings, and no fixed port shared with other tests.
  o.sign_in.register_scheme = false;
  o.sign_in.server.port = 0;
  o.sign_in.server.addresses = {"127.0.0.1"};
  // The program under test is this test's process: it is never started again in place.
  o.restart = nullptr;
  return o;
}

app::Parts bare_parts(std::shared_ptr<platform::MicrophoneAccess> microphone,
                      std::shared_ptr<platform::MasterVolume> master_volume) {
  return {.analytics = std::make_shared<analytics::LogTracker>(),
          .microphone = std::move(microphone),
          .master_volume = std::move(master_volume)};
}

Harness::Harness(app::Options options, app::PartsFactory parts) : FakeApp(clock) {
  // Only the placeholder is swapped, so a folder the test chose itself stays. This comes first
  // because the parts factory and assemble() both receive the options.
  if (options.data_dir == kHarnessDataDir) options.data_dir = data.path();
  program = &app::assemble(*app, options, parts ? parts(*app, options) : bare_parts(),
                           /*single_instance=*/nullptr);
  start();
}

Harness::Harness(app::Options options, app::Parts parts)
    : Harness(std::move(options), [parts](shell::App&, const app::Options&) { return parts; }) {}

void fire_timers(Harness& h, runtime::Duration d) {
  auto fired = std::make_shared<std::promise<void>>();
  auto f = fired->get_future();
  // Queued before the clock moves, so that the advance makes it due. The task shares ownership of
  // the promise, which therefore outlives a wait that timed out.
  h.runtime->after(d, [fired] { fired->set_value(); });
  h.clock->advance(d);
  if (f.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "timers did not fire";
}

// `o` is captured by reference and must outlive the thread. fake_ is declared before thread_, so
// it takes the raw pointer before the backend is moved away.
ProgramRun::ProgramRun(std::unique_ptr<shell::fake::FakeBackend> backend,
                       std::shared_ptr<runtime::Runtime> run_time, const app::Options& o,
                       app::PartsFactory parts, std::unique_ptr<shell::SingleInstance> instance)
    : fake_(backend.get()),
      thread_([this,
               process = app::ProcessParts{.backend = std::move(backend),
                                           .runtime = std::move(run_time),
                                           .single_instance = std::move(instance)},
               &o, parts = std::move(parts)]() mutable {
        code_ = app::build_and_run_app(std::move(process), o, parts);
        ended_.set_value();
      }) {}

ProgramRun::~ProgramRun() {
  if (thread_.joinable()) (void)end();
}

// Works once per object, as the future can be taken only once; the destructor calls it only while
// the thread is unjoined.
int ProgramRun::end(std::chrono::seconds bound) {
  const bool ended = ended_.get_future().wait_for(bound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the program did not end by itself";
  if (!ended) fake_->exit(1);
  thread_.join();
  return ended ? code_ : -1;
}

} // namespace test_support
