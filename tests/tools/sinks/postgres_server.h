// A private PostgreSQL server for tests and benchmarks: initdb into a
// temporary folder, its own port on 127.0.0.1 and its own socket folder,
// stopped and removed by the destructor. Run as root, the server runs as
// the system's postgres user (PostgreSQL refuses root).
#pragma once

#include <string>
#include <vector>

namespace tessel::testing {

class PostgresServer {
 public:
  // `settings`: extra "-c name=value" settings. Throws std::runtime_error
  // with the server's log when a step fails.
  explicit PostgresServer(std::vector<std::string> settings = {});
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The superuser "tessel", no password, database "postgres".
  std::string url() const;
  int port() const { return port_; }
  void start();
  void stop();

 private:
  int run(const std::vector<std::string>& argv) const;
  std::string log_tail() const;

  std::string base_, data_, log_;
  std::vector<std::string> settings_;
  int port_ = 0;
  bool running_ = false;
  unsigned uid_ = 0, gid_ = 0;
  bool switch_user_ = false;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

}  // namespace tessel::testing
