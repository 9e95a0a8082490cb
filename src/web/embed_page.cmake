# Assembles the control page and embeds it into the program. Run at build time:
#   cmake -DSOURCE_DIR=<src/web> -DOUT_DIR=<dir> -DVALUES=<page_values.cmake>
#         -DQRENCODE=<qrencode> -DBASE64=<base64> -P embed_page.cmake
#
# VALUES sets the VELLICORD_* page values (the featured server, the support
# links, the host field's example); they are checked here, escaped for HTML
# and put in place of the {{NAME}} markers of page.html. The style sheet and
# the script replace the two lines that link them, and the two QR codes are
# drawn from the very link texts that go into the page, so a link and its
# code cannot disagree. Writes OUT_DIR/page.html (the finished document, for
# looking at) and OUT_DIR/page.cc (the same bytes as a char array).

cmake_minimum_required(VERSION 3.25)

foreach(arg SOURCE_DIR OUT_DIR VALUES QRENCODE BASE64)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "embed_page.cmake: ${arg} is not set")
  endif()
endforeach()

include("${VALUES}")

function(fail name why)
  message(FATAL_ERROR "${name}: ${why} (got \"${${name}}\")")
endfunction()

# Every value is one line of text; control characters would break the page's
# layout or, in a link, its meaning.
set(text_values
  VELLICORD_FEATURED_NAME VELLICORD_FEATURED_SUBTITLE VELLICORD_FEATURED_IMAGE
  VELLICORD_FEATURED_IMAGE_ALT VELLICORD_FEATURED_MONOGRAM VELLICORD_FEATURED_HOST
  VELLICORD_FEATURED_PORT VELLICORD_DEVELOPER_NAME VELLICORD_DEVELOPER_INITIALS
  VELLICORD_CHANNEL_URL VELLICORD_DONATION_URL VELLICORD_HOST_EXAMPLE)
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
  control_characters)
foreach(name IN LISTS text_values)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "${name} is not set")
  endif()
  if("${${name}}" MATCHES "[${control_characters}]")
    fail(${name} "must be one line of text without control characters")
  endif()
endforeach()
foreach(name VELLICORD_FEATURED_NAME VELLICORD_FEATURED_MONOGRAM VELLICORD_FEATURED_HOST
             VELLICORD_DEVELOPER_NAME VELLICORD_DEVELOPER_INITIALS)
  string(STRIP "${${name}}" stripped)
  if(stripped STREQUAL "")
    fail(${name} "must not be empty")
  endif()
endforeach()

# The page probes the featured server with exactly what it shows, so the host
# must be something the probe route accepts.
if(VELLICORD_FEATURED_HOST MATCHES "://|[/?#]" OR VELLICORD_FEATURED_HOST MATCHES "^[ \t]|[ \t]$")
  fail(VELLICORD_FEATURED_HOST "must be a bare host name or IPv4 address, without scheme, path or blanks")
endif()
if(NOT VELLICORD_FEATURED_PORT MATCHES "^[0-9]+$" OR VELLICORD_FEATURED_PORT LESS 1
   OR VELLICORD_FEATURED_PORT GREATER 65535)
  fail(VELLICORD_FEATURED_PORT "must be a UDP port between 1 and 65535")
endif()
# Links and the picture are web addresses; anything else (javascript:, data:)
# has no business in them.
foreach(name VELLICORD_FEATURED_IMAGE VELLICORD_CHANNEL_URL VELLICORD_DONATION_URL)
  if(NOT "${${name}}" MATCHES "^https?://[^ ]+$")
    fail(${name} "must be an http:// or https:// address without blanks")
  endif()
endforeach()

# Text for an HTML element or a double-quoted attribute. "{" is escaped too,
# so no value can smuggle in a {{NAME}} marker for a later substitution.
function(html_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&#39;" text "${text}")
  string(REPLACE "{" "&#123;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A QR code of the link as a data:image/png address.
function(qr_data_address out link file)
  execute_process(
    COMMAND "${QRENCODE}" -t PNG -s 8 -m 2 -l M -o "${file}" "${link}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qrencode could not encode ${link}: ${err}")
  endif()
  execute_process(
    COMMAND "${BASE64}" -w 0 "${file}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE encoded ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR encoded STREQUAL "")
    message(FATAL_ERROR "base64 failed on ${file}: ${err}")
  endif()
  string(STRIP "${encoded}" encoded)
  set(${out} "data:image/png;base64,${encoded}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/page.html" page)
file(READ "${SOURCE_DIR}/page.css" style)
file(READ "${SOURCE_DIR}/page.js" script)

# Inlined text must not end its own element early.
string(TOLOWER "${style}" lower)
if(lower MATCHES "</style")
  message(FATAL_ERROR "page.css must not contain </style")
endif()
string(TOLOWER "${script}" lower)
if(lower MATCHES "</script|<!--")
  message(FATAL_ERROR "page.js must not contain </script or <!--")
endif()

# Puts the replacement in place of every copy of the marker.
function(fill marker replacement)
  string(FIND "${page}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "page.html lacks ${marker}")
  endif()
  string(REPLACE "${marker}" "${replacement}" page "${page}")
  set(page "${page}" PARENT_SCOPE)
endfunction()

# The source comment at the top is about this file, not the served page.
string(REGEX REPLACE "<!--[^>]*-->\n" "" page "${page}")

foreach(name IN LISTS text_values)
  string(REGEX REPLACE "^VELLICORD_" "" marker "${name}")
  html_escape(escaped "${${name}}")
  fill("{{${marker}}}" "${escaped}")
endforeach()
qr_data_address(channel_qr "${VELLICORD_CHANNEL_URL}" "${OUT_DIR}/channel_qr.png")
qr_data_address(donation_qr "${VELLICORD_DONATION_URL}" "${OUT_DIR}/donation_qr.png")
fill("{{CHANNEL_QR}}" "${channel_qr}")
fill("{{DONATION_QR}}" "${donation_qr}")

if(page MATCHES "{{[A-Z_]+}}")
  message(FATAL_ERROR "page.html has a marker without a value: ${CMAKE_MATCH_0}")
endif()

# Last, so that no text of the style sheet or script is taken for a marker.
fill("<link rel=\"stylesheet\" href=\"page.css\">" "<style>\n${style}</style>")
fill("<script src=\"page.js\"></script>" "<script>\n${script}</script>")

file(WRITE "${OUT_DIR}/page.html" "${page}")

# The bytes as char literals, 16 to a line: no delimiter or escaping in the
# page can break the C++ source, and no string-literal length limit applies.
file(READ "${OUT_DIR}/page.html" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR page_length "${hex_length} / 2")
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")

file(WRITE "${OUT_DIR}/page.cc.new"
"// Generated at build time by src/web/embed_page.cmake from page.html,
// page.css and page.js; edit those, not this.
#include \"web/page.h\"

namespace vellicord::web {
namespace {

// ${page_length} bytes, no terminator.
constexpr char kPage[] = {
${bytes}
};

}  // namespace

const std::string_view controlPage{kPage, sizeof kPage};

}  // namespace vellicord::web
")
file(RENAME "${OUT_DIR}/page.cc.new" "${OUT_DIR}/page.cc")
