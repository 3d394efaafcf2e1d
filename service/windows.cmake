# The Windows service: the program's own checks (format, GUI subsystem, system imports only), and
# QorCard.exe itself under wine on a virtual X display against the stand-in card readers. The
# Linux tests of the service drive POSIX processes and stay there.
# main.ico beside the program: the folder is the Windows deliverable and its working folder.
add_custom_command(TARGET QorCard POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/main.ico $<TARGET_FILE_DIR:QorCard>/main.ico)
if(NOT QOR_BUILD_TESTS)
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_format pei-i386)
else()
  set(_format pei-x86-64)
endif()
add_test(NAME QorCard.program
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:QorCard> -DFORMAT=${_format}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckProgram.cmake)
set_tests_properties(QorCard.program PROPERTIES LABELS exports)
# The data folder and config.ini in the form Windows gives them.
qor_add_gtest(service_config_win_test SOURCES tests/config_win_test.cpp LIBS qor_service_core)

if(NOT QOR_RUN_TESTS)
  return()
endif()
find_program(QOR_XVFB Xvfb)
find_program(QOR_XDOTOOL xdotool)
find_program(QOR_TRAYER trayer)
if(NOT QOR_XVFB OR NOT QOR_XDOTOOL OR NOT QOR_TRAYER)
  message(WARNING "Xvfb, xdotool and trayer are needed for the QorCard.exe test under wine")
  return()
endif()
# The programs the tray menu starts (cmd, notepad), as recorders that open nothing; the test puts
# them beside its copy of QorCard.exe, the first folder the system looks in.
set(_recorders ${CMAKE_CURRENT_BINARY_DIR}/launch_recorders)
foreach(_name cmd notepad)
  add_executable(launch_recorder_${_name} tests/launch_recorder.cpp)
  set_target_properties(launch_recorder_${_name} PROPERTIES OUTPUT_NAME ${_name} RUNTIME_OUTPUT_DIRECTORY ${_recorders})
endforeach()
# The test runs the program that ships: the Release QorCard.exe of the win32 build, which test.sh
# builds before this one. The 64-bit test build has no shipped program beside it and runs its own.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QOR_SHIPPED_BIN ${PROJECT_SOURCE_DIR}/build/win32/bin CACHE PATH
      "The folder of the shipped QorCard.exe (the win32 build) that service_qorcard_wine_test runs")
  set(_program_dir ${QOR_SHIPPED_BIN})
else()
  set(_program_dir $<TARGET_FILE_DIR:QorCard>)
endif()
find_program(QOR_NODE node)
add_test(NAME service_qorcard_wine_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/qorcard_wine_test.sh ${_program_dir} ${QOR_SIM_OUTPUT_DIR}
          ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/screenshots ${_recorders})
# The build's own wine: 32-bit programs need wine's 32-bit loader.
set_tests_properties(service_qorcard_wine_test PROPERTIES TIMEOUT 600 RUN_SERIAL ON
  ENVIRONMENT "QOR_WINE=${CMAKE_CROSSCOMPILING_EMULATOR};QOR_NODE=${QOR_NODE}")
# What the test runs, built with the test programs (the qor_tests target).
add_custom_target(service_qorcard_wine_programs)
add_dependencies(service_qorcard_wine_programs QorCard sdtapi QorIDCardAPI Kestrun WltRS QorImage Vizorel QorScannerSim
                 Orminth Velatrix launch_recorder_cmd launch_recorder_notepad)
qor_register_test_target(service_qorcard_wine_programs "")
