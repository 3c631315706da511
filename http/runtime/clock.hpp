// The wall clock, as responses need it: the Date value of the current second.
#pragma once

#include <string_view>

namespace http {

// The current time as a Date value (IMF-fixdate), formatted at most once a second on each
// thread. The view stays valid on the calling thread until its next call.
std::string_view http_date_now();

} // namespace http
