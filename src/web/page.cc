#include "web/page.h"

namespace vellicord::web {

// Placeholder until the page lands.
const std::string_view controlPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vellicord</title></head>"
    "<body><p>Vellicord</p></body></html>\n";

}  // namespace vellicord::web
