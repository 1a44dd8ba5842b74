# Install rules and the Debian package (CPack). Included by the top CMakeLists.txt.
#   cmake --install BUILD [--prefix DIR]   the binary, the manual page and the docs
#   make package                           CPack in the build folder of `make build`
# The package's version is the product's (project()) plus a Debian revision.
include(GNUInstallDirs)

# Installing (and CPack) needs only the binary and the files below, which `make build` makes:
# no building of every test target first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Debian wants manual pages and its changelog compressed, reproducibly (no name or time
# in the gzip header).
set(kx_gz_outputs "")
foreach(pair "man/kestrelix.1|kestrelix.1.gz" "packaging/changelog|changelog.Debian.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 out)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9nc '${CMAKE_SOURCE_DIR}/${src}' >'${CMAKE_BINARY_DIR}/packaging/${out}'"
    DEPENDS ${CMAKE_SOURCE_DIR}/${src}
    VERBATIM)
  list(APPEND kx_gz_outputs ${CMAKE_BINARY_DIR}/packaging/${out})
endforeach()
add_custom_target(kx_package_files ALL DEPENDS ${kx_gz_outputs})
add_dependencies(kestrelix kx_package_files)  # so that building the binary readies its install

install(TARGETS kestrelix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/kestrelix.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The user's document, not the developer README: its links name files of this folder.
install(FILES docs/user-readme.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
install(FILES docs/agent-guide.md docs/document.schema.json docs/interfaces.md
              packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/examples/kestrelix-agent.py docs/examples/kestrelix-agent.sh
              docs/examples/kestrelix-cgroup-v1.conf docs/examples/kestrelix-prometheus.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The service and its timer, installed but neither enabled nor started (no maintainer
# scripts): the operator enables the timer. Their paths are the package's (/usr/bin);
# scripts/dist writes the tarball's copies with /usr/local.
install(FILES packaging/systemd/kestrelix.service packaging/systemd/kestrelix.timer
        DESTINATION lib/systemd/system)

# Not a package for Debian's archive: there is no ITP bug for its first changelog entry to close.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME kestrelix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kestrelix maintainers <maintainers@kestrelix.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the libraries' packages; ca-certificates is not a library but without
# the system's trusted roots every HTTPS lookup fails.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-shot network detection for host agents")
file(READ ${CMAKE_SOURCE_DIR}/packaging/description kx_description)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${kx_description}")  # CPack puts the summary first
include(CPack)
