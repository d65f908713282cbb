# The screen model of the console. Its source is compiled into the target so
# the fuzzer sees its coverage.
krx_add_fuzzer(console_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console_fuzzer.cpp ${PROJECT_SOURCE_DIR}/platform/console_screen.cpp
    ${PROJECT_SOURCE_DIR}/platform/console_keys.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/console)
# Seeds (fuzz/corpus/console), made with printf: wrap-long-line (80x25, one
# 255-byte text), narrow-window-scroll (a 35-column window, wrapped lines and
# line feeds), delete-clear-attr (deletes, clears, attributes, mono).
