# Writes OUTPUT, a C++ source holding the bytes of INPUT, so that the program
# carries the model catalog without reading a file at run time.
file(READ "${INPUT}" hex HEX)

# Break the byte list into lines of 32 bytes to keep the generated file
# readable in a debugger.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUTPUT}" "// Generated from canvas_catalog.json by embed_catalog.cmake; do not edit.
#include \"backend/services/catalog/canvas_catalog.h\"

namespace services {
namespace {

// The document's bytes and a terminating zero, so that an empty document
// still gives a valid array.
const unsigned char kCanvasCatalogBytes[] = {
${bytes}0x00};

}  // namespace

std::string_view canvasCatalogJSON() {
  return std::string_view(reinterpret_cast<const char*>(kCanvasCatalogBytes),
                          sizeof(kCanvasCatalogBytes) - 1);
}

}  // namespace services
")
