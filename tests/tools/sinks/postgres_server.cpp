/*
 * Runs a private PostgreSQL server for tests, with its data, socket and logs in one temporary
 * directory. The constructor creates the cluster, picks a port and starts the server; the
 * destructor stops it and removes the directory. Each PostgreSQL command goes through run(), which
 * appends its output to a log that log_tail() quotes in error messages. PostgreSQL refuses to run
 * as root, so under root the child process first becomes the postgres user. The port and data stay
 * the same across stop() and start(), so url() remains valid.
 */
#include "tests/tools/sinks/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessel::testing {
namespace {

const std::string BIN = "/usr/lib/postgresql/15/bin/";

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

PostgresServer::PostgresServer(std::vector<std::string> settings) : settings_(std::move(settings)) {
  if (::access((BIN + "initdb").c_str(), X_OK) != 0) {
    throw std::runtime_error(BIN + "initdb is missing: scripts/install-deps installs postgresql");
  }
  char tmpl[] = "/tmp/tessel-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  data_ = base_ + "/data";
  log_ = base_ + "/server.log";
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("running as root, and there is no postgres user");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    switch_user_ = true;
    // mkdtemp makes the directory for its owner only, here root, so without this the postgres user
    // could not create anything in it.
    if (::chown(base_.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown failed");
  }
  if (run({BIN + "initdb", "-D", data_, "-U", "tessel", "--auth=trust", "-E", "UTF8", "--locale=C",
           "--no-sync"}) != 0) {
    // The logs lie inside base_, so they must be read before it is removed.
    const std::string tail = log_tail();
    std::filesystem::remove_all(base_);
    throw std::runtime_error("initdb failed:\n" + tail);
  }
  port_ = free_port();
  try {
    start();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the directory is removed here.
    std::filesystem::remove_all(base_);
    throw;
  }
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

std::string PostgresServer::url() const {
  return "postgresql://tessel@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

void PostgresServer::start() {
  std::string options =
      "-p " + std::to_string(port_) + " -k " + base_ + " -c listen_addresses=127.0.0.1";
  // Settings go unquoted into one option string, so each must be name=value without blanks.
  for (const std::string& s : settings_) options += " -c " + s;
  if (run({BIN + "pg_ctl", "-D", data_, "-l", log_, "-w", "-t", "60", "-o", options, "start"}) !=
      0) {
    throw std::runtime_error("the PostgreSQL server did not start:\n" + log_tail());
  }
  running_ = true;
}

void PostgresServer::stop() {
  if (!running_) return;
  run({BIN + "pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "60", "stop"});
  running_ = false;
}

int PostgresServer::run(const std::vector<std::string>& argv) const {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = base_ + "/commands.log";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Groups go first: once setuid has given up root, the process may no longer change them.
    if (switch_user_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
      ::_exit(126);
    }
    // Opened after the change of user, so the log belongs to the user that later commands append
    // as.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A command killed by a signal gives 128. With 126 for a failed setup and 127 for a failed exec,
  // callers need only test for nonzero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string PostgresServer::log_tail() const {
  std::string text;
  for (const std::string& path : {base_ + "/commands.log", log_}) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    // Keeps the last 3000 bytes: a 5000-byte log is quoted from offset 2000. A log that does not
    // exist yet reads as empty.
    text += "--- " + path + "\n" + all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
  }
  return text;
}

}  // namespace tessel::testing
