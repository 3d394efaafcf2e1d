# The service's outside libraries in the MinGW builds: the prefix cmake/windeps.sh built
# (OpenSSL, libjpeg-turbo, nghttp2, tinyxml2, static), plus the header-only Boost and nlohmann of
# the build machine, seen through a folder of their own so that /usr/include itself (glibc's
# headers) never joins a Windows compile.
if(NOT IS_DIRECTORY "${QOR_WINDEPS_PREFIX}/lib")
  message(FATAL_ERROR "QOR_WINDEPS_PREFIX (${QOR_WINDEPS_PREFIX}) is not a prefix of cmake/windeps.sh")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${QOR_WINDEPS_PREFIX})
set(OPENSSL_ROOT_DIR ${QOR_WINDEPS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS ON)

set(_qor_host ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_qor_host}/include)
foreach(h boost nlohmann)
  if(NOT EXISTS ${_qor_host}/include/${h})
    file(CREATE_LINK /usr/include/${h} ${_qor_host}/include/${h} SYMBOLIC)
  endif()
endforeach()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${_qor_host}/include)

# nlohmann's own package file would put /usr/include on the include path.
file(WRITE ${_qor_host}/nlohmann_json/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_qor_host}/include)\n"
  "endif()\n")
file(READ /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake _qor_nl_version)
file(WRITE ${_qor_host}/nlohmann_json/nlohmann_jsonConfigVersion.cmake "${_qor_nl_version}")
set(nlohmann_json_DIR ${_qor_host}/nlohmann_json)

# pkg-config sees the prefix's own package files only, never the build machine's; tinyxml2 is
# built without one, so it gets a small one here.
file(WRITE ${_qor_host}/pkgconfig/tinyxml2.pc
  "prefix=${QOR_WINDEPS_PREFIX}\n"
  "Name: tinyxml2\nDescription: tinyxml2 of cmake/windeps.sh\nVersion: 9.0.0\n"
  "Cflags: -I\${prefix}/include\nLibs: -L\${prefix}/lib -ltinyxml2\n")
set(ENV{PKG_CONFIG_LIBDIR} "${QOR_WINDEPS_PREFIX}/lib/pkgconfig:${_qor_host}/pkgconfig")
# The static nghttp2 library: its header must not declare the functions as DLL imports.
add_compile_definitions(NGHTTP2_STATICLIB)
