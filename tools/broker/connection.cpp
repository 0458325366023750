#include "tools/broker/connection.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>
#include <utility>

#include "tools/broker/tls.h"
#include "tools/cli/output.h"
#include "tools/cli/report.h"

namespace tessel {

const std::vector<OptionSpec> BROKER_OPTIONS = {
    {"--broker", true},          {"--user", true}, {"--password-file", true},
    {"--cacert", true},          {"--cert", true}, {"--key", true},
    {"--connect-timeout", true}, {"--name", true}, {"--queues", true},
    {"--queue-type", true}};

const std::string_view BROKER_HELP = R"(Broker options:
  --broker URL     amqp://[USER:PASSWORD@]HOST[:PORT][/VHOST], or amqps://
                   for TLS (default amqp://guest:guest@127.0.0.1:5672/);
                   the nodes of a cluster as URLs separated by commas,
                   tried in order (only HOST and PORT may differ)
  --user NAME      log in as NAME (overrides the URL's user)
  --password-file FILE  the password is FILE's first line (overrides the
                   URL's, and keeps it out of the process list)
  --cacert FILE    with amqps: the CA certificates the broker's certificate
                   must chain to (required); its host name is checked too
  --cert FILE, --key FILE  with amqps: this client's certificate and key
  --connect-timeout S  give up connecting after S seconds (default 10)
  --name NAME      the topology: exchange NAME.packets, queues
                   NAME.packets.0 to NAME.packets.(N-1) and NAME.failed
                   (default tessel)
  --queues N       N, fixed when the topology is made (default 8); a
                   command refuses a topology made with another N
  --queue-type T   classic (default) or quorum: quorum queues are
                   replicated over the nodes of a broker cluster and
                   survive the loss of a minority of them; fixed when the
                   topology is made, like N
)";

namespace {

// The longest password file read; a password is its first line.
constexpr std::size_t MAX_PASSWORD_FILE_LEN = 65536;

// The password file's first line. Refused when group or others may read
// the file (as ssh refuses such a key), and when it is no regular file: a
// FIFO would hang the command. A link is followed, as secret stores mount
// their files through links.
std::string read_password(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw UsageError("--password-file " + path + ": cannot read: " + last_error());
  const auto refuse = [&](const std::string& why) {
    ::close(fd);
    return UsageError("--password-file " + path + ": " + why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw refuse("cannot read: " + last_error());
  if (!S_ISREG(st.st_mode)) throw refuse("not a regular file");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw refuse(std::string("readable by group or others (mode ") + mode +
                 "); a password file must be readable by its owner only (chmod 600 " + path + ")");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw refuse("cannot read: " + last_error());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_PASSWORD_FILE_LEN) {
      throw refuse("longer than " + std::to_string(MAX_PASSWORD_FILE_LEN) + " bytes");
    }
  }
  ::close(fd);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

timeval seconds(int s) { return timeval{s, 0}; }

}  // namespace

std::string url_without_password(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

bool url_has_password(std::string_view url) { return url_without_password(url) != url; }

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

std::string text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

amqp_bytes_t bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

BrokerOptions broker_options(const Args& args) {
  BrokerOptions o;
  if (auto list = args.get("--broker")) {
    o.nodes.clear();
    std::string_view rest = *list;
    for (std::size_t comma = 0; comma != std::string_view::npos;) {
      const bool first = o.nodes.empty();
      comma = rest.find(',');
      const std::string url(rest.substr(0, comma));
      if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
      std::string buf = url;
      amqp_connection_info info{};
      if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) {
        throw UsageError(
            "--broker needs amqp://[USER:PASSWORD@]HOST[:PORT][/VHOST] or amqps://..., "
            "not '" +
            url_without_password(url) + "'");
      }
      if (url_has_password(url) && !is_loopback(info.host)) {
        reporter().warning(std::string("--broker holds a password for ") + info.host +
                           ", which other local users can read in the process list; use "
                           "--password-file");
      }
      // "amqp://host/" names no vhost; the broker's default one is "/".
      const std::string vhost = *info.vhost != '\0' ? info.vhost : "/";
      if (first) {
        o.host = info.host;
        o.port = info.port;
        o.vhost = vhost;
        o.user = info.user;
        o.password = info.password;
        o.tls = info.ssl != 0;
      } else if (o.vhost != vhost || o.user != info.user || o.password != info.password ||
                 o.tls != (info.ssl != 0)) {
        throw UsageError("--broker: the nodes of a cluster are named with the same scheme, " +
                         std::string("user, password and vhost; only HOST and PORT differ"));
      }
      o.nodes.emplace_back(info.host, info.port);
    }
  }
  if (auto v = args.get("--user")) o.user = *v;
  if (auto v = args.get("--password-file")) o.password = read_password(*v);
  if (auto v = args.get("--cacert")) o.cacert = *v;
  if (auto v = args.get("--cert")) o.cert = *v;
  if (auto v = args.get("--key")) o.key = *v;
  if (auto v = args.get("--connect-timeout")) {
    const std::uint64_t t = parse_u64("--connect-timeout", *v);
    if (t < 1 || t > 3600) throw UsageError("--connect-timeout must be from 1 to 3600 seconds");
    o.timeout_seconds = static_cast<int>(t);
  }
  if (!o.tls && (!o.cacert.empty() || !o.cert.empty() || !o.key.empty())) {
    throw UsageError("--cacert, --cert and --key need an amqps:// broker");
  }
  if (o.tls && o.cacert.empty()) throw UsageError("an amqps:// broker needs --cacert");
  if (o.cert.empty() != o.key.empty()) throw UsageError("--cert and --key go together");
  return o;
}

std::string describe(amqp_rpc_reply_t reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        return text(static_cast<amqp_connection_close_t*>(reply.reply.decoded)->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        return text(static_cast<amqp_channel_close_t*>(reply.reply.decoded)->reply_text);
      }
      return "unexpected reply from the broker";
  }
  return "unknown reply";
}

Connection::Connection(const BrokerOptions& opt, int heartbeat_seconds) : opt_(opt) {
  conn_ = amqp_new_connection();
  if (conn_ == nullptr) throw BrokerError("out of memory");
  amqp_socket_t* socket = opt.tls ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
  if (socket == nullptr) {
    amqp_destroy_connection(conn_);
    throw BrokerError("cannot make a socket");
  }
  if (opt.tls) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    // An address is checked against the certificate's IP entries instead.
    const bool address = is_ip_address(opt.host);
    amqp_ssl_socket_set_verify_hostname(socket, address ? 0 : 1);
    if (address) {
      try {
        verify_ip_address(socket, opt.host);
      } catch (const BrokerError&) {
        amqp_destroy_connection(conn_);
        throw;
      }
    }
    if (amqp_ssl_socket_set_cacert(socket, opt.cacert.c_str()) != AMQP_STATUS_OK) {
      amqp_destroy_connection(conn_);
      throw BrokerError("--cacert " + opt.cacert + ": cannot read the CA certificates");
    }
    if (!opt.cert.empty() &&
        amqp_ssl_socket_set_key(socket, opt.cert.c_str(), opt.key.c_str()) != AMQP_STATUS_OK) {
      amqp_destroy_connection(conn_);
      throw BrokerError("--cert " + opt.cert + " / --key " + opt.key +
                        ": cannot read the certificate and key");
    }
  }
  const timeval connect = seconds(opt.timeout_seconds);
  amqp_set_handshake_timeout(conn_, &connect);
  const int status = amqp_socket_open_noblock(socket, opt.host.c_str(), opt.port, &connect);
  if (status != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn_);
    throw BrokerError("cannot connect to the broker at " + opt.where() + ": " +
                      amqp_error_string2(status) +
                      (opt.tls ? "" : " (is it running and listening there?)"));
  }
  const amqp_rpc_reply_t login =
      amqp_login(conn_, opt.vhost.c_str(), 0, 131072, heartbeat_seconds, AMQP_SASL_METHOD_PLAIN,
                 opt.user.c_str(), opt.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    const std::string why = describe(login);
    amqp_destroy_connection(conn_);
    if (login.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) {
      throw BrokerError("no AMQP broker answers at " + opt.where() + ": " + why);
    }
    throw BrokerError("the broker at " + opt.where() + " refused user '" + opt.user +
                      "' on vhost '" + opt.vhost + "': " + why);
  }
  // Later calls that wait for the broker give up rather than hang.
  const timeval rpc = seconds(std::max(opt.timeout_seconds, 30));
  amqp_set_rpc_timeout(conn_, &rpc);
  open_ = true;
}

Connection::~Connection() {
  if (open_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

void Connection::check(amqp_rpc_reply_t reply, std::string_view what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return;
  std::string why = describe(reply);
  // After the broker closed the connection, or the socket failed, there
  // is nothing left to close politely.
  if ((reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
       reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) ||
      reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    open_ = false;
    throw ConnectionLost(std::string(what) + ": " + why);
  }
  if (why.find("x-consistent-hash") != std::string::npos) {
    why += " (the broker needs the rabbitmq_consistent_hash_exchange plugin)";
  }
  throw BrokerError(std::string(what) + ": " + why);
}

void Connection::check_status(int status, std::string_view what) {
  if (status == AMQP_STATUS_OK) return;
  open_ = false;
  throw ConnectionLost(std::string(what) + ": " + amqp_error_string2(status));
}

void Connection::open_channel(amqp_channel_t ch) {
  amqp_channel_open(conn_, ch);
  check(amqp_get_rpc_reply(conn_), "cannot open a channel");
}

void Connection::close_channel(amqp_channel_t ch) {
  check(amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS), "cannot close a channel");
}
namespace {

bool channel_closed_with(const amqp_rpc_reply_t& r, int code) {
  return r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
         r.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
         static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code == code;
}

}  // namespace

// The broker closed channel `ch` with an error: the close is answered, so
// that the channel can be opened again.
void Connection::confirm_channel_closed(amqp_channel_t ch) {
  amqp_channel_close_ok_t ok{};
  check_status(amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok),
               "cannot close a channel");
}

bool Connection::exists(bool exchange, const std::string& name) {
  open_channel(PROBE_CHANNEL);
  if (exchange) {
    amqp_exchange_declare(conn_, PROBE_CHANNEL, bytes(name), amqp_empty_bytes, 1, 0, 0, 0,
                          amqp_empty_table);
  } else {
    amqp_queue_declare(conn_, PROBE_CHANNEL, bytes(name), 1, 0, 0, 0, amqp_empty_table);
  }
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (channel_closed_with(r, AMQP_NOT_FOUND)) {
    confirm_channel_closed(PROBE_CHANNEL);
    return false;
  }
  check(r, "cannot look up " + name);
  close_channel(PROBE_CHANNEL);
  return true;
}

Connection::QueueState Connection::queue_state(const std::string& name) {
  open_channel(PROBE_CHANNEL);
  amqp_queue_declare(conn_, PROBE_CHANNEL, bytes(name), 1, 0, 0, 0, amqp_empty_table);
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  for (const auto& [code, state] : {std::pair{AMQP_NOT_FOUND, QueueState::Missing},
                                    std::pair{AMQP_RESOURCE_LOCKED, QueueState::HeldElsewhere}}) {
    if (channel_closed_with(r, code)) {
      confirm_channel_closed(PROBE_CHANNEL);
      return state;
    }
  }
  check(r, "cannot look up " + name);
  close_channel(PROBE_CHANNEL);
  return QueueState::Exists;
}

bool Connection::declare_exclusive(amqp_channel_t ch, const std::string& name) {
  amqp_queue_declare(conn_, ch, bytes(name), 0, 0, 1, 1, amqp_empty_table);
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (channel_closed_with(r, AMQP_RESOURCE_LOCKED)) {
    confirm_channel_closed(ch);
    return false;
  }
  check(r, "cannot declare queue " + name);
  return true;
}

void Connection::declare_fanout(const std::string& name) {
  constexpr amqp_channel_t ch = SETUP_CHANNEL;
  open_channel(ch);
  amqp_exchange_declare(conn_, ch, bytes(name), amqp_cstring_bytes("fanout"), 0, 1, 0, 0,
                        amqp_empty_table);
  check(amqp_get_rpc_reply(conn_), "cannot declare exchange " + name);
  close_channel(ch);
}

std::pair<std::uint32_t, std::uint32_t> Connection::queue_counts(const std::string& queue) {
  constexpr amqp_channel_t ch = PROBE_CHANNEL + 2;
  open_channel(ch);
  const auto* ok = amqp_queue_declare(conn_, ch, bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  check(amqp_get_rpc_reply(conn_), "cannot look up queue " + queue);
  const std::pair counts{ok->message_count, ok->consumer_count};
  close_channel(ch);
  return counts;
}

std::size_t connect_any(std::optional<Connection>& conn, BrokerOptions opt, int heartbeat_seconds,
                        std::size_t first) {
  assert(!opt.nodes.empty());
  const std::size_t n = opt.nodes.size();
  for (std::size_t i = 0;; ++i) {
    const std::size_t at = (first + i) % n;
    std::tie(opt.host, opt.port) = opt.nodes[at];
    try {
      conn.emplace(opt, heartbeat_seconds);
      return at;
    } catch (const BrokerError&) {
      if (i + 1 == n) throw;
    }
  }
}

int guard_broker(const Args& args, int (*body)(const Args&)) {
  try {
    return body(args);
  } catch (const BrokerError& e) {
    out().flush();
    tell("tessel " + session().command + ": " + e.what() + '\n');
    return EXIT_BROKER;
  }
}

}  // namespace tessel
