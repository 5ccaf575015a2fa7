# Debian packages (cmake --build build --target package):
#   zelvan             the client: programs, resources, the .desktop file that registers the
#                      zelvan: link handler (registered by the package scripts) and the icon;
#   zelvan-exam-server the local exam server with the instructor console.
# Library dependencies come from dpkg-shlibdeps; the programs the client runs are listed here.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvan)
set(CPACK_PACKAGE_VENDOR "Zelvan")
set(CPACK_PACKAGE_CONTACT "Zelvan developers <developers@zelvan.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zelvan.example")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zelvan)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "exam proctoring client
Zelvan takes a student through the identity and device checks of an exam event
and watches the exam: camera, microphone, screen, the programs in front and a
companion phone. It reports suspicious episodes with their evidence to the
proctoring server and receives the instructor's messages through an MQTT
broker. zelvan: links from a learning platform open their exam directly.")
# Programs the client starts (evidence composition, archives, opening documents through the
# desktop), the browser engine's helper process and the sound and video backend.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "ffmpeg, unzip, xdg-utils, libqt6webenginecore6-bin, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
# systemd-detect-virt for the virtual-machine check; update-desktop-database for the handler;
# the H.264/AAC decoders and the common containers for an event's brand video; the emoji font
# for the warnings that carry emoji.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS
    "systemd, desktop-file-utils, gstreamer1.0-libav, gstreamer1.0-plugins-bad, fonts-noto-color-emoji")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "espeak-ng, zelvan-exam-server")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/postinst;${CMAKE_SOURCE_DIR}/packaging/postrm")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zelvan-exam-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "local exam server and instructor console for Zelvan
A small proctoring server on 127.0.0.1 that answers every route the Zelvan
client uses, keeps what arrives in a data folder and serves an instructor
console in the browser. The console shows each student's live state, pictures,
evidence and admission requests, and acts on the students through an MQTT
broker with the instructor's client certificate.")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "mosquitto")

# Each package's copyright and changelog, where Debian tools look for them.
set(_package_docs)
foreach(pkg zelvan zelvan-exam-server)
  if(pkg STREQUAL "zelvan")
    set(component client)
  else()
    set(component server)
  endif()
  set(PACKAGE ${pkg})
  set(VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian.gz
    COMMAND gzip -n -9 -c changelog.Debian > changelog.Debian.gz
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/${pkg}
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian)
  list(APPEND _package_docs ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
endforeach()

# Manual pages, compressed as Debian keeps them.
foreach(page zelvan=client zelvan-face=client zelvan-exam-server=server)
  string(REPLACE "=" ";" parts ${page})
  list(GET parts 0 name)
  list(GET parts 1 component)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/man/${name}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/man/${name}.1 > ${CMAKE_BINARY_DIR}/packaging/man/${name}.1.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${name}.1)
  list(APPEND _package_docs ${CMAKE_BINARY_DIR}/packaging/man/${name}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
endforeach()
add_custom_target(zelvan_package_docs ALL DEPENDS ${_package_docs})

include(CPack)
