// Program entry.
#include "exe/entry.hpp"

// Starts the program with its options unadjusted; run_program's result becomes the exit status.
int main(int argc, char** argv) {
  return exe::run_program(argc, argv);
}
