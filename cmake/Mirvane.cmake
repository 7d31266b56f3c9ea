# Helpers that give every deliverable the same shape.
#
#   mirvane_library(name SOURCES a.cpp ... [LINKS lib ...] [PRIVATE_LINKS ...])
#   mirvane_plugin(name  SOURCES ... [LINKS ...])     loaded by key with dlopen only
#   mirvane_program(name SOURCES ... [LINKS ...])

function(_mirvane_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE MIRVANE_VERSION="1.6.28.r2")
endfunction()

function(mirvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  _mirvane_common(${name})
  target_link_libraries(${name} PUBLIC ${A_LINKS} PRIVATE ${A_PRIVATE_LINKS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION lib)
endfunction()

function(mirvane_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  _mirvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LINKS} ${A_PRIVATE_LINKS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION lib)
endfunction()

function(mirvane_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _mirvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LINKS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN/lib" INSTALL_RPATH "$ORIGIN/lib")
  install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()

# Extra compile options of the test programs' own sources (not of what they test, nor of
# tests/support): the test command's sanitizer builds give -O0, which halves their build.
set(MIRVANE_TEST_OPTIONS "" CACHE STRING "Extra compile options of the test programs' own sources")

# mirvane_test(name LABEL label SOURCES ... LINKS ... [PROPERTIES prop value ...])
function(mirvane_test name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LINKS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MIRVANE_TEST_OPTIONS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS "${A_LABEL}" ${A_PROPERTIES} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# The floors' folders below the current one, lowest first as docs/ARCHITECTURE.md's table
# has them (a test holds the two together), then the tools (those that exist).
function(mirvane_add_floors)
  foreach(dir foundation eventdb tournament tasks web portal window programs tools)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
