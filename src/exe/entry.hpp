#pragma once
// The program's start, shared by the shipped program and the development one: the process's root.
// It makes what comes before the program (the single-instance hand-off, then the Qt backend and
// the run time) and hands it to the composition root (app/assembly.hpp), which builds the rest.
#include "app/options.hpp"

#include <functional>

namespace exe {

// `adjust` may change the options after the command line is in them.
int run_program(int argc, char** argv, const std::function<void(app::Options&)>& adjust = {});

} // namespace exe
