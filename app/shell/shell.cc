#include "app/shell/shell.h"

namespace shell {

int run_app(lib::StartContext ctx) {
  (void)ctx;
  return 0;
}

bool hand_over_if_running(const lib::StartArgs& args) {
  (void)args;
  return false;
}

}  // namespace shell
