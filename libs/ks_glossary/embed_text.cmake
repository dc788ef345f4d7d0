# cmake -DINPUT=<file or empty> -DOUTPUT=<source> -DNAME=<qualified function> -P embed_text.cmake
# Writes a C++ source whose function NAME() returns the bytes of INPUT unchanged as a
# std::string_view (an empty text when INPUT is empty). The output is replaced only when it
# changes, so an unchanged text does not recompile.
if(INPUT)
  file(READ "${INPUT}" hex HEX)
  set(origin "${INPUT}")
else()
  set(hex "")
  set(origin "no file (an empty text)")
endif()
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${NAME}")
set(namespace "${CMAKE_MATCH_1}")
set(function "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${origin}: do not edit.
#include <cstddef>
#include <string_view>

namespace ${namespace} {
namespace {
// One byte more than the text, so that an empty text still gives a valid array.
const unsigned char kBytes[] = {
${bytes}0x00};
constexpr std::size_t kSize = ${size};
}  // namespace

std::string_view ${function}() noexcept { return {reinterpret_cast<const char*>(kBytes), kSize}; }

}  // namespace ${namespace}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
