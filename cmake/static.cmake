# The fully static executable (KESTRELIX_STATIC): the same targets the dynamic build gets
# from Debian's packages, here from the prefix scripts/static-deps laid out for the target
# architecture: PREFIX/sysroot holds Debian 12's C library, libstdc++, libgcc, kernel headers
# and the static archives of OpenSSL, zlib, expat and libseccomp; PREFIX/lib libcurl. The
# build machine gives the compiler and the linker only: no header, start file or library of
# its own reaches the executable, so an arm64 build cannot pick up an amd64 file and neither
# picks up the machine's older C library.
if(NOT KESTRELIX_STATIC_PREFIX OR NOT EXISTS "${KESTRELIX_STATIC_PREFIX}/.complete")
  message(FATAL_ERROR "KESTRELIX_STATIC needs KESTRELIX_STATIC_PREFIX, the folder "
                      "`scripts/static-deps ARCH` prints")
endif()
set(kx_p ${KESTRELIX_STATIC_PREFIX})
set(kx_sys ${kx_p}/sysroot)
set(kx_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
string(REGEX MATCH "^[0-9]+" kx_gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
set(kx_gcclib ${kx_sys}/usr/lib/gcc/${kx_triple}/${kx_gcc_major})
if(NOT EXISTS ${kx_gcclib}/libstdc++.a)
  message(FATAL_ERROR "${kx_gcclib}/libstdc++.a is missing: the lock's libstdc++ is not "
                      "the compiler's (g++ ${CMAKE_CXX_COMPILER_VERSION})")
endif()
# The compiler's own headers (stddef.h, intrinsics) stay the compiler's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE kx_cc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# -nostdinc and these -isystem folders in the order g++ itself uses (the C++ headers before
# the C library's: <cstdlib> and <cmath> #include_next the C headers); -B and --sysroot put
# the sysroot's start files and libraries before the driver's built-in folders (which are
# relative to the driver, not to --sysroot). The sysroot's paths become /usr/... in what the
# objects keep (assert's file names), whatever the cache folder.
set(kx_cxx_inc ${kx_sys}/usr/include/c++/${kx_gcc_major} ${kx_sys}/usr/include/${kx_triple}/c++/${kx_gcc_major}
               ${kx_sys}/usr/include/c++/${kx_gcc_major}/backward ${kx_cc_include}
               ${kx_sys}/usr/include/${kx_triple} ${kx_sys}/usr/include)
set(kx_sys_compile --sysroot=${kx_sys} -nostdinc -ffile-prefix-map=${kx_sys}=)
foreach(dir IN LISTS kx_cxx_inc)
  list(APPEND kx_sys_compile "SHELL:-isystem ${dir}") # (SHELL: keeps CMake from merging the repeated -isystem)
endforeach()
add_compile_options(${kx_sys_compile})
add_link_options(--sysroot=${kx_sys} -B${kx_sys}/usr/lib/${kx_triple}/ -B${kx_gcclib}/
                 -L${kx_sys}/usr/lib/${kx_triple} -L${kx_gcclib})
# CMake leaves out of the command lines the folders it takes for the compiler's own.
set(CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES ${kx_cxx_inc})

function(kx_static_lib name file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing")
  endif()
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file})
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

set(kx_lib ${kx_sys}/usr/lib/${kx_triple})
kx_static_lib(kx_static_z ${kx_lib}/libz.a)
kx_static_lib(OpenSSL::Crypto ${kx_lib}/libcrypto.a Threads::Threads)
kx_static_lib(OpenSSL::SSL ${kx_lib}/libssl.a OpenSSL::Crypto)
kx_static_lib(PkgConfig::CURL ${kx_p}/lib/libcurl.a OpenSSL::SSL OpenSSL::Crypto kx_static_z Threads::Threads)
set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kx_p}/include)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
kx_static_lib(PkgConfig::SECCOMP ${kx_lib}/libseccomp.a)
kx_static_lib(PkgConfig::EXPAT ${kx_lib}/libexpat.a)
# The header-only JSON library, from the sysroot's /usr/include.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

# The static unit tests link the build machine's GoogleTest (test code, not shipped): its
# headers are reached through a folder of their own, never through the machine's
# /usr/include, whose C library headers would come before the sysroot's.
if(KESTRELIX_TESTS)
  find_package(GTest REQUIRED)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/kx-gtest-include)
  foreach(dir gtest gmock)
    file(CREATE_LINK /usr/include/${dir} ${CMAKE_BINARY_DIR}/kx-gtest-include/${dir} SYMBOLIC)
  endforeach()
  foreach(target GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
                                             ${CMAKE_BINARY_DIR}/kx-gtest-include)
    endif()
  endforeach()
endif()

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
