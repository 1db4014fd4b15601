// The reachability group: probing an anchor as a new device would, printing one JSON object.
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/reach/probe.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// Runs one probe on its own io_context and turns the outcome into an exit code: 0 after printing
// the probe's JSON, else the code tool::fail returns. rc starts at 1 and keeps that value only if
// the completion handler never runs.
int run_probe(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  boost::asio::io_context io(1);
  int rc = 1;
  boost::asio::co_spawn(io, reach::probe(std::string(args[0])),
                        [&](std::exception_ptr e, base::Result<reach::AnchorProbe> r) {
                          if (e) {
                            // An exception escaping the probe coroutine counts as a failure; a
                            // std::exception adds its what() text after a colon, and any other
                            // thrown type leaves just this base message.
                            std::string what = "fallo interno de la sonda";
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& x) {
                              what += std::string(": ") + x.what();
                            } catch (...) {
                            }
                            rc = tool::fail(base::Error(std::move(what)));
                          } else if (!r) {
                            rc = tool::fail(r.error());
                          } else {
                            write_line(r->to_json());
                            rc = 0;
                          }
                          // Stopping io lets io.run return as soon as the single result has been
                          // handled.
                          io.stop();
                        });
  io.run();
  return rc;
}

constexpr Command kReachCommands[] = {
    {"probe", "HOST[:PORT]", run_probe},
};

}  // namespace

std::span<const Command> reach_commands() { return kReachCommands; }

}  // namespace tool
