# The fully static executable (KESTRELIX_STATIC): the same targets the dynamic build gets
# from Debian's packages, here from the prefix scripts/static-deps built from Debian's
# sources for the target architecture. Nothing is searched for on the build machine but
# the header-only JSON library, so an arm64 build cannot pick up an amd64 library.
if(NOT KESTRELIX_STATIC_PREFIX OR NOT EXISTS "${KESTRELIX_STATIC_PREFIX}/.complete")
  message(FATAL_ERROR "KESTRELIX_STATIC needs KESTRELIX_STATIC_PREFIX, the folder "
                      "`scripts/static-deps ARCH` prints")
endif()
set(kx_p ${KESTRELIX_STATIC_PREFIX})

function(kx_static_lib name file)
  if(NOT EXISTS ${kx_p}/lib/${file})
    message(FATAL_ERROR "${kx_p}/lib/${file} is missing")
  endif()
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${kx_p}/lib/${file}
                                           INTERFACE_INCLUDE_DIRECTORIES ${kx_p}/include)
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

kx_static_lib(kx_static_z libz.a)
kx_static_lib(OpenSSL::Crypto libcrypto.a Threads::Threads)
kx_static_lib(OpenSSL::SSL libssl.a OpenSSL::Crypto)
kx_static_lib(PkgConfig::CURL libcurl.a OpenSSL::SSL OpenSSL::Crypto kx_static_z Threads::Threads)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
kx_static_lib(PkgConfig::SECCOMP libseccomp.a)
kx_static_lib(PkgConfig::EXPAT libexpat.a)

find_package(nlohmann_json 3 REQUIRED)

# The code learns that it runs without a host's shared libraries (the name service, for
# one, is kept to what a static C library can do alone).
add_compile_definitions(KESTRELIX_STATIC=1)
# Static-pie: position-independent, so the kernel still randomises the load address;
# no program interpreter and no shared library. Each executable of this build is linked
# so, the unit tests too (GoogleTest's static libraries from Debian are PIE code).
add_link_options(-static-pie)
# CMake links position-independent executables with "-fPIE -pie", which would come after
# -static-pie on the line and win.
set(CMAKE_CXX_LINK_OPTIONS_PIE -static-pie)
# Two clones at different paths build the same bytes.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
