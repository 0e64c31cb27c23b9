# The Debian package: `cpack -G DEB` in the build folder. It holds what `cmake --install`
# puts in place (the program, its data folder, its desktop entry, icons and metadata); the
# tests, benchmarks and fuzzers install nothing.
set(QUORVANE_PACKAGE_MAINTAINER "Brackenfold <maintainers@brackenfold.invalid>"
    CACHE STRING "The Maintainer field of the .deb")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Brackenfold)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "anonymous, end-to-end encrypted chat, calls and files over Tor")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quorvane connects two people directly over Tor onion services: text chat, a live\n"
    "voice and video call, and file transfer, every payload sealed with AES-256-GCM under\n"
    "a session key from a P-384 key exchange. It uses a running Tor or starts its own,\n"
    "directly or through obfs4 or snowflake bridges.")
# Debug information stays in the build tree; the package gets the stripped binary.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from what the binary links (dpkg-shlibdeps); the programs it runs are
# named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tor, ffmpeg, obfs4proxy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "snowflake-client")

include(CPack)
