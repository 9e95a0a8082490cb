/*
 * Supplies the wall-clock nanosecond stamp used for session lastSeen, and Proxy construction and
 * teardown, which ends any run.
 */
#include "relay/proxy.h"

namespace vellicord::relay {

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Proxy::Proxy(Timing timing) : timing_(timing) {}

// Stop waits for every task of the run, since each task captures this.
Proxy::~Proxy() { Stop(); }

}  // namespace vellicord::relay
