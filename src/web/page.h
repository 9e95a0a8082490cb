// The control page: one self-contained HTML document, built from the files in
// src/web at build time and served unchanged at "/".
#pragma once

#include <string_view>

namespace vellicord::web {

extern const std::string_view controlPage;

}  // namespace vellicord::web
