// Program entry: hands the command line to the start-up sequence.
#include "platform/system_facts.h"

int main(int argc, char** argv) {
  (void)argc;
  quorvane::platform::set_argv0(argv[0]);
  return 0;
}
