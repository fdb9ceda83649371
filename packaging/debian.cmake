# SPDX-License-Identifier: MIT
# The Debian packages, cut as Debian would: tarnwick (the daemon, the tools,
# the unit, man pages and docs), libtarnwick-client2 (the shared library a
# game runs with; the number is its SONAME's) and libtarnwick-client-dev
# (header, static library, pkg-config file, CMake package).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon lib dev)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR tarnwick)
set(CPACK_PACKAGE_CONTACT "tarnwick maintainers <maintainers@tarnwick.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(deb ${CMAKE_SOURCE_DIR}/packaging/debian)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME tarnwick)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "ghost multiplayer UDP relay for game clients
Game clients send their players' poses to one relay instead of to each
other, so nobody needs port forwarding. The relay groups clients into
rooms named by short codes, gives each a session id, fans every pose out
to the other members of the sender's room, answers room-list queries and
forgets silent clients. It runs as a sandboxed systemd service that
verifies senders, with Prometheus metrics, health and readiness checks.")
# The maintainer scripts use deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# --agones loads libcurl when it is given (the relay does not link it, so
# every other start loads a third of the libraries): suggested, not needed.
set(CPACK_DEBIAN_DAEMON_PACKAGE_SUGGESTS "libcurl4")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
    ${deb}/conffiles ${deb}/postinst ${deb}/prerm ${deb}/postrm)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtarnwick-client2)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIB_DESCRIPTION "C client library for tarnwick relays
The shared library game engines load to talk to a tarnwick relay: join a
room, send poses, receive the other players' poses and rosters, from C,
C++ or any language's foreign-function interface.")
# shlibs for the library; its ldconfig runs by trigger (the library sits
# in the multiarch directory, so CPack adds no ldconfig scripts).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${deb}/lib/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/deb-drop-ldconfig.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarnwick-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "C client library for tarnwick relays (development files)
The header, the static library, a pkg-config file and a CMake package for
building games against libtarnwick-client.")
# The static library needs libsodium at link time.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libtarnwick-client2 (= ${PROJECT_VERSION}), libsodium-dev")
include(CPack)
