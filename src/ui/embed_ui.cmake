# Turns the window definition into a C header: the bytes of the .ui file as an array, with
# its length beside it and no terminating NUL (the builder is always given the length).
# Usage: cmake -DINPUT=file.ui -DOUTPUT=ui_definition.h -P embed_ui.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twelve bytes per line keeps the header readable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){12})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "/* Generated from kirva_reader.ui at build time; do not edit. */\n"
  "#pragma once\n\n"
  "static const unsigned char kirva_reader_glade[] = {\n  ${bytes}\n};\n"
  "static const unsigned int kirva_reader_glade_len = ${length};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
