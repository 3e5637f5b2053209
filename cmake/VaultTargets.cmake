# Project-wide helpers: every folder of src/ is one static library, every
# tests/<folder>/tst_*.cpp one QTest executable registered with CTest.

set(VAULT_WARNINGS -Wall -Wextra -Werror -Wno-error=deprecated-declarations)

# vault_library(NAME name [DEPS target...])
# Sources are the folder's own .cpp/.h files.
function(vault_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${ARG_NAME} PRIVATE ${VAULT_WARNINGS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# vault_tests(LIBS target... [ENVIRONMENT VAR=value...])
# One executable per tst_*.cpp file of the calling folder.
function(vault_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;ENVIRONMENT;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp")
  file(RELATIVE_PATH area "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(test_source IN LISTS tests)
    get_filename_component(test_name "${test_source}" NAME_WE)
    add_executable(${test_name} "${test_source}")
    target_compile_options(${test_name} PRIVATE ${VAULT_WARNINGS})
    target_compile_definitions(${test_name} PRIVATE
      VAULT_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      VAULT_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    target_link_libraries(${test_name} PRIVATE ${ARG_LIBS} vault_testsupport Qt6::Test)
    add_test(NAME "${area}/${test_name}" COMMAND ${test_name})
    set_tests_properties("${area}/${test_name}" PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENVIRONMENT}"
      LABELS "${area};${ARG_LABELS}"
      TIMEOUT 300)
  endforeach()
endfunction()
