/*
 * Passes the command line to tolv::cmd::Execute and exits with its result.
 */
#include "cmd/root.h"

int main(int argc, char** argv) {
  return tolv::cmd::Execute(argc, argv);
}
