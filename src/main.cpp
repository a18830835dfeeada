// Program entry: hands the command line to the start-up sequence.
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "utils/system_facts.h"

int main(int argc, char** argv) {
  quorvane::utils::set_argv0(argc > 0 ? argv[0] : "");
  int status = quorvane::app::start_app(argc, argv);
  // A page call may outlive the window (a dialog waiting for the GUI loop, a slow store):
  // end at once rather than tear down shared state under its thread.
  if (!quorvane::app::page_calls_finished()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
