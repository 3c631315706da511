// What each system's file gives the listener (listener_linux.cpp, listener_windows.cpp): the
// socket's steps as the system calls them, keeping the port to this program, what a refused bind
// may mean, and the system's text for an error (describe, listener.hpp). Only listener.cpp, which
// holds what both share (the address's form, the order of the steps and their texts), uses them.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "http/runtime/listener.hpp"

namespace http {

// A local address to listen on: IPv4 or IPv6, in network order.
struct HostAddress {
  bool v6 = false;
  unsigned char bytes[16]{};
  std::uint32_t scope_id = 0; // an IPv6 link-local address's interface
};

// Reads an address in its text form ("127.0.0.1", "::1"); false when it is none.
bool parse_host(std::string_view text, HostAddress &host);

// Opens the socket, IPv6 or IPv4 (non-blocking where the system can make it so from the start).
void open_socket(NativeListener &listener, bool v6, std::error_code &ec);
// An IPv6 socket that takes IPv4 connections too (as IPv4-mapped addresses).
void accept_ipv4_too(NativeListener &listener, std::error_code &ec);
void close_socket(NativeListener &listener);

// Sets the option, before bind, under which the port is this program's alone and a restarted
// server binds it at once. What the system says in `ec` counts for nothing: bind decides.
void apply_exclusive_use(NativeListener &listener, std::error_code &ec);

// Binds `host` (every local address of the socket's family, IPv6 or IPv4, when null) and `port`.
void bind_to(NativeListener &listener, bool v6, const HostAddress *host, std::uint16_t port,
             std::error_code &ec);
// Listens, with the longest queue of pending connections the system allows.
void listen_on(NativeListener &listener, std::error_code &ec);
// Makes it non-blocking where open_socket could not (Windows), and returns the name of the call
// that did it, for the text of its failure; nothing on Linux, where it is so from the start.
std::string_view make_non_blocking(NativeListener &listener, std::error_code &ec);

// What follows a failed bind's text to say what `ec` means there; empty when its text says it.
std::string_view bind_failure_note(const std::error_code &ec);

} // namespace http
