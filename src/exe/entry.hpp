#pragma once
// The program's start, shared by the shipped program and the development one: the single-instance
// hand-off, then the application on the Qt backend, built by the composition root.
#include "app/options.hpp"

#include <functional>

namespace exe {

// `adjust` may change the options after the command line and the instance are in them.
int run_program(int argc, char** argv, const std::function<void(app::Options&)>& adjust = {});

} // namespace exe
