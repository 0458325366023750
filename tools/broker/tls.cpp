/*
 * Recognises a host given as an IP address and enters that address into the OpenSSL context of a
 * socket. Both functions first strip the brackets, so "[::1]" and "::1" count alike.
 */
#include "tools/broker/tls.h"

#include <amqp_ssl_socket.h>
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "tools/broker/connection.h"

namespace tessel {
namespace {

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool is_ip_address(const std::string& host) {
  const std::string h = unbracketed(host);
  // Room for an IPv6 address, the longer form; the parsed bytes themselves are not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void verify_ip_address(amqp_socket_t* socket, const std::string& host) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  X509_VERIFY_PARAM* param = ctx != nullptr ? SSL_CTX_get0_param(ctx) : nullptr;
  // param belongs to the context, so it is changed in place and not freed.
  if (param == nullptr || X509_VERIFY_PARAM_set1_ip_asc(param, unbracketed(host).c_str()) != 1) {
    throw BrokerError("cannot set up the check of the broker certificate's IP address " + host);
  }
}

}  // namespace tessel
