// Running one command: its options and the shared ones, its help, and the
// exit status of the errors that stop it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/args.h"

namespace tessel {

// Runs `body` with the shared options (-o, -q, -v, --progress) added to
// `specs`; turns UsageError into the message, the hint and status 2, and
// WriteError into the reason and status 1.
int run_command(std::string_view name, std::string_view help, std::vector<OptionSpec> specs,
                const std::vector<std::string>& argv, int (*body)(const Args&));

}  // namespace tessel
