#pragma once
// Turning the program into a running application on a shell backend.
#include "app/options.hpp"
#include "app/seams.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

#include <memory>

namespace app {

// Registers everything on `app` in the assembly order: the program's own state, the set-up
// hook, the capture-stream table (seam), the command dispatcher, the window-event hook, the
// trusted origins, the single-instance callback and the run-event hook. Call once, before run().
void assemble(shell::App& app, const Options& options, const Seams& seams);

// Installs the log sinks (a log file that cannot be opened leaves standard output only, with an
// Error line), assembles the application on `backend` and runs its event loop on the calling
// thread until the application exits. Returns the exit code.
int build_and_run_app(std::unique_ptr<shell::Backend> backend, const Options& options,
                      const Seams& seams);

} // namespace app
