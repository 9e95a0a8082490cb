// Asks the desktop to open a URL in a browser.
//
// openBrowser starts "xdg-open" (found on PATH) with the URL as its only
// argument, the program's environment and the three standard streams on
// /dev/null, and returns at once. The child is never waited for by the
// caller; a detached thread reaps it when it ends, so no zombie remains.
// Any thread may call it.
#pragma once

#include <string>

#include "util/error.h"

namespace vellicord::control {

// Fails only when the child could not be started (e.g. xdg-open is missing).
Result<void> openBrowser(const std::string& url);

}  // namespace vellicord::control
