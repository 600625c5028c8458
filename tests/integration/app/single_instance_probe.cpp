// A stand-in program for the single-instance tests:
//   probe <dir> [argument]
// A later launch hands its argument over and exits 0. The running instance prints "listening",
// then one "got <line>" per hand-off, and ends when its standard input closes.
#include "shell/single_instance.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 2;
  shell::SingleInstanceOptions options;
  options.dir = argv[1];
  auto acquired = shell::acquire_single_instance(options, argc > 2 ? argv[2] : "");
  if (!acquired.ok()) {
    std::printf("error %s\n", acquired.error().c_str());
    return 3;
  }
  if (std::holds_alternative<shell::HandedOff>(acquired.value())) return 0;
  if (auto* busy = std::get_if<shell::InstanceBusy>(&acquired.value())) {
    std::printf("busy %s\n", busy->error.c_str());
    return 4;
  }
  auto& instance = std::get<std::unique_ptr<shell::SingleInstance>>(acquired.value());
  // Said before the hand-offs are taken (the socket listens already): "listening" is the first
  // line.
  std::printf("listening\n");
  std::fflush(stdout);
  instance->start([](const shell::SecondInstance& second) {
    std::printf("got %s\n", second.argv.at(0).c_str());
    std::fflush(stdout);
  });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  instance->stop();
  return 0;
}
