# Installation (cmake --install) and the Debian package (cpack -G DEB).
# Expects VELLOTAP_PROGRAMS, the program targets, and VELLOTAP_VERSION, the
# version of src/common/version.h.

include(GNUInstallDirs)

foreach(program IN LISTS VELLOTAP_PROGRAMS)
  set(page "${PROJECT_SOURCE_DIR}/man/${program}.1")
  if(NOT EXISTS "${page}")
    message(FATAL_ERROR "${program} is installed but has no manual page: write man/${program}.1")
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # One completion script for every program, under the name bash-completion
  # looks for; it reads the program's options from its --help.
  install(FILES "${PROJECT_SOURCE_DIR}/completion/vellotap.bash"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()

install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cmake --build build --target uninstall` removes what the last
# `cmake --install build` installed, by its manifest, and the folders left
# empty (but not the prefix's bin, share and share/man).
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P "${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake"
  COMMENT "Removing the installed files"
  VERBATIM)

# The package. Its version is the programs' own, as the banner and the
# tools' --version print it: dpkg sorts "0.1a" after "0.1" and before
# "0.1b", "0.1.1" and "0.2", so later releases keep sorting after it.
set(CPACK_PACKAGE_NAME vellotap)
set(CPACK_PACKAGE_VERSION "${VELLOTAP_VERSION}")
set(CPACK_PACKAGE_VENDOR "the Vellotap developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Morse code decoder for WAVE recordings and dot-dash text")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "vellotap decodes Morse code keyed as an audio tone in a PCM WAVE recording\n"
  "or in raw PCM data, or written in a dot-dash notation such as ... --- ...,\n"
  "and prints the text. It finds the keying speed from the recording itself.\n"
  "vellotap-keyer keys text into Morse code recordings for trying it out,\n"
  "vellotap-scope draws what the decoder hears in a recording as an SVG\n"
  "picture or lists the decoded characters with their times, and\n"
  "vellotap-clean band-passes a noisy recording around its tone before\n"
  "decoding, and vellotap-listen copies real signals (weak, fading,\n"
  "drifting, hand-keyed) from a recording or a live stream.")
# Stripped in debian_staging.cmake, the way Debian strips its programs.
set(CPACK_VELLOTAP_STRIP "${CMAKE_STRIP}")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the Vellotap developers")
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(VELLOTAP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELLOTAP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # What a C++ program built with g++ links against.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
# Debian's own layout of the staged files: compressed manual pages and
# changelog, and a copyright file (see debian_staging.cmake).
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian_staging.cmake")
set(CPACK_VELLOTAP_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_VELLOTAP_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_VELLOTAP_BINDIR "${CMAKE_INSTALL_BINDIR}")

# With the Python module, a second package: python3-vellotap, the module and
# the GNU Radio blocks (the component "python"), beside vellotap, the
# programs (the component every other install rule falls in).
if(VELLOTAP_HAVE_PYTHON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
  set(CPACK_COMPONENTS_ALL Unspecified python)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME vellotap)
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vellotap)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The summary line is the one of every package, CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
    "The Python module vellotap decodes Morse code keyed as an audio tone from\n"
    "numpy arrays, WAVE files and live streams: the streaming listener for real\n"
    "signals (one or every signal in a band), items as named tuples or numpy\n"
    "structured arrays, and the exact decoder of the vellotap program.\n"
    "vellotap.gr holds GNU Radio blocks, with their GNU Radio Companion\n"
    "descriptions, that send each decoded item as a message.")
  # The interpreter it was built for: its minor version is in the module's
  # file name.
  math(EXPR vellotap_python_next "${VELLOTAP_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.${VELLOTAP_PYTHON_MINOR}), python3 (<< 3.${vellotap_python_next}), python3-numpy")
  if(NOT VELLOTAP_DPKG_SHLIBDEPS)
    string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", libc6, libstdc++6, libgcc-s1")
  endif()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "gnuradio")
  set(CPACK_VELLOTAP_PYTHON_DIR "${VELLOTAP_PYTHON_DIR}")
endif()

include(CPack)
