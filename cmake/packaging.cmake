# Installation and packages: `cmake --install` and `cpack` (a .deb on Linux, a .zip on Windows).
# Two programs: the sweep, which prints no version, and sha256sweep-verify; the version lives
# here and in the package metadata.
include(GNUInstallDirs)

if(WIN32)
  # One folder to unpack: the programs beside their README and license.
  install(TARGETS sha256sweep sha256sweep-verify RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  # The alerting rules for the metrics, for the Prometheus that watches the machine.
  install(FILES packaging/prometheus/sha256sweep.rules.yml DESTINATION prometheus)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS sha256sweep sha256sweep-verify RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT program)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
  # The pages the README points to, beside it, so that its links hold in the installed copy.
  install(FILES docs/guide.md docs/cluster.md docs/performance.md docs/building.md docs/format.md
                docs/design.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT program)
  install(FILES man/sha256sweep.1 man/sha256sweep-verify.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT manual)
  # The alerting rules for the metrics, where a Prometheus's rule_files can name them or an
  # admin copies them from to set the thresholds.
  install(FILES packaging/prometheus/sha256sweep.rules.yml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/sha256sweep/prometheus COMPONENT program)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # The systemd units of the nightly scrubs, in lib/systemd/system under the prefix: systemd
    # reads /usr/lib/systemd/system (the package's place, which lintian accepts without a word)
    # and /usr/local/lib/systemd/system alike. Their ExecStart names the program where this
    # install puts it, which is known only at install time (cpack installs to /usr), so they
    # are written then; each install writes its own copy, so that two at once (cpack and a
    # test) never write the same file.
    install(CODE "set(_units_from [[${PROJECT_SOURCE_DIR}/packaging/systemd]])
                  set(_units_made [[${CMAKE_BINARY_DIR}/systemd-units]])
                  set(_units_bindir [[${CMAKE_INSTALL_BINDIR}]])" COMPONENT program)
    install(CODE [[
      set(_units_to "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
      string(MD5 _units_key "$ENV{DESTDIR}${_units_to}")
      cmake_path(ABSOLUTE_PATH _units_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
      foreach(_unit sha256sweep-scrub@.service sha256sweep-scrub@.timer)
        file(READ "${_units_from}/${_unit}" _text)
        string(REPLACE "ExecStart=/usr/bin/" "ExecStart=${_units_bindir}/" _text "${_text}")
        file(WRITE "${_units_made}/${_units_key}/${_unit}" "${_text}")
        file(INSTALL "${_units_made}/${_units_key}/${_unit}" DESTINATION "${_units_to}")
      endforeach()
      file(REMOVE_RECURSE "${_units_made}/${_units_key}")]] COMPONENT program)
  endif()

  # What Debian asks of a package: manual page and changelog compressed without timestamps,
  # and the license in its copyright format. Only the package carries them.
  set(_pkg ${CMAKE_BINARY_DIR}/package-files)
  file(MAKE_DIRECTORY ${_pkg})
  add_custom_command(
    OUTPUT ${_pkg}/sha256sweep.1.gz ${_pkg}/sha256sweep-verify.1.gz ${_pkg}/changelog.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/sha256sweep.1 > ${_pkg}/sha256sweep.1.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/sha256sweep-verify.1 >
            ${_pkg}/sha256sweep-verify.1.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${_pkg}/changelog.gz
    DEPENDS man/sha256sweep.1 man/sha256sweep-verify.1 packaging/changelog)
  add_custom_target(package-files ALL DEPENDS ${_pkg}/sha256sweep.1.gz
                                              ${_pkg}/sha256sweep-verify.1.gz ${_pkg}/changelog.gz)
  install(FILES ${_pkg}/sha256sweep.1.gz ${_pkg}/sha256sweep-verify.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${_pkg}/changelog.gz packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sha256sweep COMPONENT deb EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  # One package: the program and the Debian files, with the manual page in its compressed form.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program deb)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # sha256sweep_VERSION_ARCH.deb
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    # CPack would take the host's architecture from dpkg; a native build gets arm64 from it.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libcrypto is opened at run time, so dpkg-shlibdeps cannot see it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0) | libssl3t64 (>= 3.0.0)")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/sha256sweep/sha256sweep")
  # systemd rereads its units after an install and a removal, as debhelper's scripts have it do.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/systemd/postinst
                                         ${PROJECT_SOURCE_DIR}/packaging/systemd/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_PACKAGE_NAME sha256sweep)
set(CPACK_PACKAGE_VENDOR "The sha256sweep developers")
set(CPACK_PACKAGE_CONTACT "The sha256sweep developers <sha256sweep@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SHA-256 checksum file for every file of a folder")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Started in a folder, sha256sweep writes the SHA-256 digest of every\n"
       "file there into checksums256/NAME.checksum, hashing the files\n"
       "concurrently with memory that does not depend on their sizes. It prints\n"
       "nothing on success and one report on failure.\n"
       "sha256sweep-verify checks a folder against those checksum files on the\n"
       "same engine and names the files that changed, vanished or are new.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
