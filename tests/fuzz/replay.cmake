# Ctest replays of the fuzz targets, built with the normal compiler (and the
# sanitizers in the sanitizer build): every hand-made seed and every kept crash
# input runs through the same entry point the fuzzer uses, so a fixed crash
# stays fixed.
function(sw_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE" "LIBS" ${ARGN})
  add_executable(fuzz_replay_${name} ${CMAKE_CURRENT_LIST_DIR}/${F_SOURCE} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_include_directories(fuzz_replay_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_replay_${name} PRIVATE ${F_LIBS})
  add_test(NAME fuzz_replay_${name}
           COMMAND fuzz_replay_${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name}
                   ${CMAKE_CURRENT_LIST_DIR}/regressions/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
