# The reader: the batch core shared by the window, the headless tool and the tests; the
# window program kirva-reader; the headless kirva-report; the demo's sample maker.

# The reader's tests live in another folder and link GTK too.
set_target_properties(PkgConfig::GTK2 PROPERTIES IMPORTED_GLOBAL TRUE)

# The window definition, compiled in as ui_definition.h.
set(ui_source ${CMAKE_CURRENT_SOURCE_DIR}/ui/kirva_reader.ui)
set(ui_header_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${ui_header_dir}/ui_definition.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ui_header_dir}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ui_source} -DOUTPUT=${ui_header_dir}/ui_definition.h
          -P ${CMAKE_CURRENT_SOURCE_DIR}/ui/embed_ui.cmake
  DEPENDS ${ui_source} ${CMAKE_CURRENT_SOURCE_DIR}/ui/embed_ui.cmake
  COMMENT "Embedding the window definition")

file(GLOB batch_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/batch/*.cpp)
add_library(kirva_reader_core STATIC
  ${batch_sources}
  ${CMAKE_CURRENT_SOURCE_DIR}/log_view.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kirva_reader_gui.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/samples.cpp
  ${ui_header_dir}/ui_definition.h)
target_include_directories(kirva_reader_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${ui_header_dir})
target_link_libraries(kirva_reader_core PUBLIC kirva_app PkgConfig::GTK2 Threads::Threads)
# Only the window's four signal handlers are visible from outside.
set_target_properties(kirva_reader_core PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

set(reader_tools_dir ${CMAKE_CURRENT_BINARY_DIR})

add_executable(kirva-reader ${CMAKE_CURRENT_SOURCE_DIR}/kirva_reader_main.cpp)
target_link_libraries(kirva-reader PRIVATE kirva_reader_core)
# The handlers are in the program's symbol table, so the toolkit can find them by name.
set_target_properties(kirva-reader PROPERTIES ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${reader_tools_dir})

add_executable(kirva-report ${CMAKE_CURRENT_SOURCE_DIR}/kirva_report.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/report_targets.cpp)
target_link_libraries(kirva-report PRIVATE kirva_reader_core)
set_target_properties(kirva-report PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${reader_tools_dir})

add_executable(kirva-make-samples ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_samples.cpp)
target_link_libraries(kirva-make-samples PRIVATE kirva_reader_core)
set_target_properties(kirva-make-samples PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${reader_tools_dir})

install(TARGETS kirva-reader kirva-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
target_compile_definitions(kirva-report PRIVATE KIRVA_VERSION="${PROJECT_VERSION}")
