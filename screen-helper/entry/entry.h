// The start of vokra-screen: ignores SIGPIPE (a write to a closed pipe then fails with EPIPE
// instead of ending the process), installs logging to standard error from VOKRA_SCREEN_LOG,
// and runs the sub-command on the calling thread.
// Exit status: 0 when the sub-command succeeded; 1 after "Error: " and the error's text on
// standard error; 2 after the usage line for a missing or unknown sub-command.
#pragma once

namespace entry {

int run(int argc, char** argv);

}  // namespace entry
