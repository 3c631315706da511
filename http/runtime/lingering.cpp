/*
 * Each calling thread gets its own buffer, so reads need no lock.
 */
#include "http/runtime/lingering.hpp"

namespace http {

char *drop_buffer() {
  thread_local char buffer[drop_buffer_size];
  return buffer;
}

} // namespace http
