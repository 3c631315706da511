// What the harness's own files share, and the tests do not use.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace e2e {

std::string read_file(const std::string &path); // "" when it cannot be read
// A TCP connection to host:port (IPv4, or IPv6 for a host with a ':'), without Nagle's delay; -1
// when it cannot be made.
int connect_to(const char *host, unsigned short port);
// True while something accepts connections on port 8080.
bool port_taken();

// Process inspection (harness_proc.cpp).
// The inodes of the sockets listening on port 8080.
std::vector<unsigned long> listeners();
// Every process, by pid.
std::vector<int> processes();
// The processes holding a descriptor of any of these sockets.
std::vector<int> holders(const std::vector<unsigned long> &sockets);
// Who holds the sockets listening on port 8080: "held by pid 123 (name)", from every process's
// descriptors, or why no one is named.
std::string port_holders();

// Wine's bookkeeping (harness_wine.cpp): the TCP sockets that Wine's servers hold now.
std::set<unsigned long> wine_servers_sockets();

} // namespace e2e
