/*
 * Prepares the process before the shell runs and supplies its exit code.
 */
#include "shell/run.h"

int main(int argc, char** argv) {
  shell::prepare_process();
  return shell::run(argc, argv);
}
