// TLS checks of the broker's certificate that rabbitmq-c leaves out.
#pragma once

#include <amqp.h>

#include <string>

namespace tessel {

// Whether `host` is an IPv4 or IPv6 address (IPv6 perhaps in brackets).
bool is_ip_address(const std::string& host);

// For a broker named by an IP address: the certificate must carry that
// address among the IP entries of its subjectAltName, checked by OpenSSL
// when it verifies the chain (rabbitmq-c's own check compares only DNS
// names, so an address never matches it). Call on a TLS socket before it
// opens. Throws BrokerError when the check cannot be set up.
void verify_ip_address(amqp_socket_t* socket, const std::string& host);

}  // namespace tessel
