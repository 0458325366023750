#include "tools/library/registry_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/cli/args.h"
#include "tools/cli/report.h"

namespace tessel {

std::string registry_path(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) throw UsageError("--registry needs a directory");
  std::error_code ec;
  const auto abs = fs::absolute(dir, ec);
  const std::string path = ec ? dir : abs.lexically_normal().string();
  fs::create_directories(path, ec);
  if (ec) throw UsageError("--registry " + dir + ": " + ec.message());
  if (!fs::is_directory(path, ec)) throw UsageError("--registry " + dir + ": Not a directory");
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    throw UsageError("--registry " + dir + ": " + last_error());
  }
  return path;
}

void claim_registry(const std::string& root, std::string_view role, bool shared) {
  const std::string marker = root + "/.tessel-role";
  const std::string mine = std::string(role) + "\n";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const bool written = ::write(fd, mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
    const std::string reason = last_error();
    if (::close(fd) != 0 || !written) {
      ::unlink(marker.c_str());
      throw UsageError("--registry " + root + ": cannot mark it as used by " + std::string(role) +
                       ": " + reason);
    }
    return;
  }
  if (errno != EEXIST) {
    throw UsageError("--registry " + root + ": cannot mark it as used by " + std::string(role) +
                     ": " + last_error());
  }
  std::ifstream in(marker, std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (held == mine || shared) return;
  const std::string other = held == "send\n"      ? "tessel send"
                            : held == "receive\n" ? "tessel receive"
                                                  : "another command";
  throw UsageError("--registry " + root + " holds the templates of " + other + " (" + marker +
                   "); tessel " + std::string(role) +
                   " needs a directory of its own, as each side's files must say what that side "
                   "sent or received (--shared-registry uses it anyway)");
}

}  // namespace tessel
