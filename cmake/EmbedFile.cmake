# Writes OUTPUT, a C++ source holding the bytes of INPUT behind one function,
# so that the program carries the file without reading it at run time:
#   std::string_view NAMESPACE::FUNCTION()
# declared in the header INCLUDE.
file(READ "${INPUT}" hex HEX)
get_filename_component(input_name "${INPUT}" NAME)

# Break the byte list into lines of 32 bytes to keep the generated file
# readable in a debugger.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUTPUT}" "// Generated from ${input_name} by EmbedFile.cmake; do not edit.
#include \"${INCLUDE}\"

namespace ${NAMESPACE} {
namespace {

// The file's bytes and a terminating zero, so that an empty file still
// gives a valid array.
const unsigned char kBytes[] = {
${bytes}0x00};

}  // namespace

std::string_view ${FUNCTION}() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), sizeof(kBytes) - 1);
}

}  // namespace ${NAMESPACE}
")
