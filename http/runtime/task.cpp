#include "http/runtime/task.hpp"

#include <exception>
#include <string>
#include <utility>

#include "http/process/logger.hpp"

namespace http {

Task::List *&Task::List::current() noexcept {
  thread_local List *list = nullptr;
  return list;
}

void Task::List::end_all() noexcept {
  // A task leaves the list that is current as its frame is destroyed, and the last one is
  // always at the back.
  auto *was = std::exchange(current(), this);
  while (!live_.empty())
    live_.back().destroy();
  current() = was;
}

Task::promise_type::promise_type() {
  if (auto *list = List::current()) {
    list->live_.push_back(Handle::from_promise(*this));
    slot_ = static_cast<std::uint32_t>(list->live_.size() - 1);
  }
}

Task::promise_type::~promise_type() {
  if (slot_ == unlisted)
    return;
  // The last task takes the place this one leaves.
  auto &live = List::current()->live_;
  if (slot_ + 1 != live.size()) {
    live[slot_] = live.back();
    live[slot_].promise().slot_ = slot_;
  }
  live.pop_back();
}

void Task::promise_type::unhandled_exception() noexcept {
  try {
    std::string what = "unknown error";
    try {
      throw;
    } catch (const std::exception &e) {
      what = e.what();
    } catch (...) {
    }
    log_line("http: connection closed after an error: " + what);
  } catch (...) {
    // When memory is short the report may be lost, never more than this connection.
  }
}

} // namespace http
