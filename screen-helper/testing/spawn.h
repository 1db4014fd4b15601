// Starting and stopping the servers and clients of the helper's tests (Xvfb, openbox,
// pulseaudio, pactl...): a program found on PATH with this process's environment plus some
// entries, and a stop by pid that waits for the child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace helper_testing {

// Starts `argv` with the "NAME=value" entries of `extra` replacing or adding to this process's
// environment; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            posix_spawn_file_actions_t* actions = nullptr);

// TERM, up to 2 s for the child to end, then KILL; always reaped.
void stop(pid_t pid);

// Runs `argv` to its end; its exit status, or -1 when it did not start or died of a signal.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {});

}  // namespace helper_testing
