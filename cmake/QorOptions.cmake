# Shared build options for every target of the project.

option(QOR_BUILD_TESTS "Build the unit tests" ON)
set(QOR_SANITIZE "" CACHE STRING "Sanitizers for the build (address;undefined or thread)")

# The three libraries build everywhere; the Windows service needs the prefix of cmake/windeps.sh.
set(QOR_WINDEPS_PREFIX "$ENV{QOR_WINDEPS_PREFIX}" CACHE PATH "MinGW builds: the prefix that cmake/windeps.sh printed")
if(DEFINED ENV{QOR_WINDEPS_PREFIX} AND NOT "$ENV{QOR_WINDEPS_PREFIX}" STREQUAL "${QOR_WINDEPS_PREFIX}")
  set(QOR_WINDEPS_PREFIX "$ENV{QOR_WINDEPS_PREFIX}" CACHE PATH "" FORCE)  # new versions, a new prefix
endif()
if(WIN32)
  if(QOR_WINDEPS_PREFIX)
    set(QOR_BUILD_SERVICE_DEFAULT ON)
  else()
    set(QOR_BUILD_SERVICE_DEFAULT OFF)
  endif()
else()
  set(QOR_BUILD_SERVICE_DEFAULT ON)
endif()
if(WIN32)
  # The prefix decides at every configure, so a build folder follows it when it comes or goes.
  set(QOR_BUILD_SERVICE ${QOR_BUILD_SERVICE_DEFAULT} CACHE BOOL "Build the QorCard service and its stand-ins" FORCE)
else()
  option(QOR_BUILD_SERVICE "Build the QorCard service and its stand-ins" ${QOR_BUILD_SERVICE_DEFAULT})
endif()
if(WIN32 AND QOR_BUILD_SERVICE)
  include(${CMAKE_CURRENT_LIST_DIR}/WinDeps.cmake)
endif()

# Floating point must agree between the Linux and Windows builds.
add_compile_options(-msse2 -mfpmath=sse -ffp-contract=off)

if(QOR_SANITIZE)
  list(JOIN QOR_SANITIZE "," _qor_san)
  add_compile_options(-fsanitize=${_qor_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_qor_san})
  if("undefined" IN_LIST QOR_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(WIN32)
  # Static runtime: the DLLs import only system DLLs. Undecorated __stdcall names come from .def files.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # Asio and Beast units of a Debug build pass the 32,768 sections of a plain COFF object.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)
else()
  set(CMAKE_CXX_VISIBILITY_PRESET hidden)
  set(CMAKE_C_VISIBILITY_PRESET hidden)
  set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
endif()

macro(qor_apply_own_flags)
  add_compile_options(-Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports -Wrestrict for std::string operations at -O2 and above where there is no
    # overlap (a known false positive of that release).
    add_compile_options(-Wno-restrict)
  endif()
endmacro()

# qor_add_dll(<name> DEF <file.def> SOURCES ... [LIBS ...] [IMPORTS dll...])
# A shared library with the Windows export table of its .def file. On Windows the export check
# (a CTest test) compares the built table with the .def and the imports with the system DLLs
# plus IMPORTS.
function(qor_add_dll name)
  cmake_parse_arguments(A "" "DEF;OUTPUT_DIR" "SOURCES;LIBS;IMPORTS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "lib")
  if(A_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIR} RUNTIME_OUTPUT_DIRECTORY ${A_OUTPUT_DIR}
      ARCHIVE_OUTPUT_DIRECTORY ${A_OUTPUT_DIR})
  endif()
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_sources(${name} PRIVATE ${A_DEF})
    target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup)
    if(A_DEF)
      qor_add_export_check(${name} ${A_DEF} "${A_IMPORTS}")
      if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        qor_add_stdcall_import_lib(${name} ${A_DEF})
      endif()
    else()
      # Without a .def (the stand-ins) every function is exported, by its undecorated name.
      target_link_options(${name} PRIVATE -Wl,--export-all-symbols -Wl,--kill-at)
    endif()
  endif()
endfunction()

# 32-bit Windows: the import library maps the headers' __stdcall names (FP_End@0) to the .def's
# undecorated exports (cmake/ImportLib.cmake), so a host can link the DLL through its header.
set(QOR_IMPORT_LIB_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ImportLib.cmake)
function(qor_add_stdcall_import_lib target def)
  find_program(QOR_DLLTOOL NAMES ${QOR_MINGW_PREFIX}-dlltool REQUIRED)
  if(IS_ABSOLUTE "${def}")
    set(_def_path "${def}")
  else()
    set(_def_path "${CMAKE_CURRENT_SOURCE_DIR}/${def}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${QOR_DLLTOOL} -DDLL=$<TARGET_FILE:${target}>
            -DDEF=${_def_path} -DOUT_DEF=${CMAKE_CURRENT_BINARY_DIR}/${target}.stdcall.def
            -DIMPLIB=$<TARGET_LINKER_FILE:${target}> -P ${QOR_IMPORT_LIB_SCRIPT}
    VERBATIM)
endfunction()

set(QOR_EXPORT_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckExports.cmake)
function(qor_add_export_check target def imports)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "objdump is needed for the export check")
  endif()
  # A .def made at configure time is passed with its absolute path.
  if(IS_ABSOLUTE "${def}")
    set(_def_path "${def}")
  else()
    set(_def_path "${CMAKE_CURRENT_SOURCE_DIR}/${def}")
  endif()
  add_test(NAME ${target}.exports
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:${target}>
            -DDEF=${_def_path} "-DEXTRA_IMPORTS=${imports}"
            -P ${QOR_EXPORT_CHECK_SCRIPT})
  set_tests_properties(${target}.exports PROPERTIES LABELS exports)
  qor_register_test_target(${target} exports)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in name order, so that a
# new facility or stand-in joins the build without editing its parent.
function(qor_add_subfolders)
  file(GLOB _subs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _subs)
  foreach(s IN LISTS _subs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${s} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${s}/CMakeLists.txt)
      add_subdirectory(${s})
    endif()
  endforeach()
endfunction()
