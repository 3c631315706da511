// What each system's file gives the listener (listener_linux.cpp, listener_windows.cpp): keeping
// the port to this program, what a refused bind may mean, and the system's text for an error
// (describe, listener.hpp). Only listener.cpp, which holds what both share, uses them.
#pragma once

#include <string_view>
#include <system_error>

#include "http/runtime/listener.hpp"

namespace http {

// Sets the option, before bind, under which the port is this program's alone and a restarted
// server binds it at once. What the system says in `ec` counts for nothing: bind decides.
void apply_exclusive_use(Acceptor &acceptor, std::error_code &ec);

// What follows a failed bind's text to say what `ec` means there; empty when its text says it.
std::string_view bind_failure_note(const std::error_code &ec);

} // namespace http
