# The built package tree: extension modules land beside copies of the
# interpreter-level files, so that PYTHONPATH=<HALVEX_PYTHON_TREE> imports it.
set(HALVEX_PYTHON_TREE "${CMAKE_BINARY_DIR}/python")
set(HALVEX_SOURCE_TREE "${CMAKE_SOURCE_DIR}/src")

# halvex_module(kelvor.halvex.toplevel.brastel [SOURCES...])
# Without SOURCES the source is the path that mirrors the module name.
function(halvex_module dotted)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES")
  string(REPLACE "." "/" relpath "${dotted}")
  string(REPLACE "." "_" target "${dotted}")
  get_filename_component(leaf "${relpath}" NAME)
  get_filename_component(reldir "${relpath}" DIRECTORY)
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES "${HALVEX_SOURCE_TREE}/${relpath}.cpp")
  endif()
  pybind11_add_module(${target} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE hvxcommon)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${HALVEX_PYTHON_TREE}/${reldir}")
  add_dependencies(${target} halvex_python_tree)
endfunction()

# Copy every non-C++ file of the source package tree (package files,
# stand-ins, templates) into the built tree.
file(GLOB_RECURSE HALVEX_TREE_FILES CONFIGURE_DEPENDS
  RELATIVE "${HALVEX_SOURCE_TREE}"
  "${HALVEX_SOURCE_TREE}/kelvor/*")
set(HALVEX_TREE_OUTPUTS "")
foreach(rel IN LISTS HALVEX_TREE_FILES)
  if(rel MATCHES "\\.(cpp|hpp)$" OR rel MATCHES "__pycache__")
    continue()
  endif()
  set(out "${HALVEX_PYTHON_TREE}/${rel}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E copy "${HALVEX_SOURCE_TREE}/${rel}" "${out}"
    DEPENDS "${HALVEX_SOURCE_TREE}/${rel}"
    VERBATIM)
  list(APPEND HALVEX_TREE_OUTPUTS "${out}")
endforeach()
add_custom_target(halvex_python_tree ALL DEPENDS ${HALVEX_TREE_OUTPUTS})
