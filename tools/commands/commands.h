// The tool's commands, each run with the arguments after its name.
#pragma once

#include <string>
#include <vector>

namespace tessel {

using Command = int (*)(const std::vector<std::string>& args);

int cmd_send(const std::vector<std::string>& args);
int cmd_receive(const std::vector<std::string>& args);
int cmd_compress(const std::vector<std::string>& args);
int cmd_inspect(const std::vector<std::string>& args);
int cmd_stats(const std::vector<std::string>& args);
int cmd_publish(const std::vector<std::string>& args);
int cmd_ingest(const std::vector<std::string>& args);
int cmd_dead_letters(const std::vector<std::string>& args);
int cmd_topology(const std::vector<std::string>& args);

}  // namespace tessel
