# An outside host program in C, linked through the headers and import libraries of the three
# libraries (on 32-bit Windows their __stdcall names, see qor_add_stdcall_import_lib).
if(QOR_RUN_TESTS AND TARGET Orminth AND TARGET Velatrix AND TARGET Trevalin)
  add_executable(qor_c_host ${CMAKE_CURRENT_LIST_DIR}/c_host.c)
  target_include_directories(qor_c_host PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(qor_c_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_link_libraries(qor_c_host PRIVATE Orminth Velatrix Trevalin)
  if(WIN32)
    # A Windows program finds the DLLs it imports beside itself; the libraries are there already,
    # Trevalin's identity-card stand-in is not.
    add_custom_command(TARGET qor_c_host POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qor_IDCardRead> $<TARGET_FILE_DIR:qor_c_host>)
  endif()
  add_test(NAME qor_c_host COMMAND ${QOR_TEST_RUN} $<TARGET_FILE:qor_c_host>)
  qor_register_test_target(qor_c_host "")
endif()
