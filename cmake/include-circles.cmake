# The include-circle check over the firmware trees: a custom target every deliverable depends on.
# A circle fails the build; with CORVANE_INCLUDE_CIRCLES_FATAL off it is only reported.

set(CORVANE_INCLUDE_CIRCLE_TREES src/boot src/fundamental kernel/efi kernel/decompressor)
set(include_circle_globs)
foreach(tree ${CORVANE_INCLUDE_CIRCLE_TREES})
  list(APPEND include_circle_globs ${PROJECT_SOURCE_DIR}/${tree}/*.h ${PROJECT_SOURCE_DIR}/${tree}/*.cc)
endforeach()
file(GLOB include_circle_sources CONFIGURE_DEPENDS ${include_circle_globs})

set(include_circle_checker ${PROJECT_SOURCE_DIR}/cmake/check-include-circles.py)
set(include_circle_allowed ${PROJECT_SOURCE_DIR}/cmake/include-circles-allowed.txt)
set(include_circle_stamp ${PROJECT_BINARY_DIR}/include-circles.checked)
set(include_circle_mode)
if(NOT CORVANE_INCLUDE_CIRCLES_FATAL)
  set(include_circle_mode --warn-only)
endif()
add_custom_command(
    OUTPUT ${include_circle_stamp}
    COMMAND ${CORVANE_PYTHON} ${include_circle_checker} --root ${PROJECT_SOURCE_DIR} --allow ${include_circle_allowed}
            --stamp ${include_circle_stamp} ${include_circle_mode} ${CORVANE_INCLUDE_CIRCLE_TREES}
    DEPENDS ${include_circle_sources} ${include_circle_checker} ${include_circle_allowed}
    COMMENT "Checking for include circles between concerns"
    VERBATIM)
add_custom_target(include-circles DEPENDS ${include_circle_stamp})

# corvane_after_include_check(target...): the targets build only once the check has passed.
function(corvane_after_include_check)
  foreach(target ${ARGN})
    add_dependencies(${target} include-circles)
  endforeach()
endfunction()

add_test(NAME include-circles-check
         COMMAND ${CORVANE_PYTHON} ${PROJECT_SOURCE_DIR}/test/unit/build/include-circles-test.py)
set_tests_properties(include-circles-check PROPERTIES LABELS unit)
