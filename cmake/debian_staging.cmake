# Run by CPack on the staged files, before it packs them into the .deb.
# Debian keeps manual pages and the changelog compressed, strips the
# .comment and .note sections that a plain strip leaves in a program, and
# reads the license from doc/<package>/copyright rather than from a LICENSE
# file. `cmake --install` leaves the files as they are.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# One package: its files under the staging folder; several (the Python
# module's python3-vellotap besides): a folder for each component.
if(CPACK_DEB_COMPONENT_INSTALL)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/Unspecified${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(python_root "${CPACK_TEMPORARY_DIRECTORY}/python${CPACK_PACKAGING_INSTALL_PREFIX}")
else()
  set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(python_root "")
endif()
set(docdir "${root}/${CPACK_VELLOTAP_DOCDIR}")

# gzip -9n: no name or time stamp in the header, so the same files give the
# same package.
function(compress file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

file(GLOB pages "${root}/${CPACK_VELLOTAP_MANDIR}/man1/*.1")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()

# The upstream changelog, in markdown, goes by the name Debian gives an
# upstream changelog. Its version has no Debian revision, so lintian takes
# the package for a native one and reads changelog.gz as a Debian changelog:
# the override says that it is the project's own.
file(RENAME "${docdir}/CHANGELOG.md" "${docdir}/changelog")
compress("${docdir}/changelog")
file(WRITE "${root}/share/lintian/overrides/vellotap"
  "# changelog.gz is the project's own changelog in markdown, not a Debian changelog.\n"
  "vellotap: syntax-error-in-debian-changelog\n")

# The license, with its copyright line, is the package's copyright file.
file(RENAME "${docdir}/LICENSE" "${docdir}/copyright")

if(CPACK_VELLOTAP_STRIP)
  file(GLOB programs "${root}/${CPACK_VELLOTAP_BINDIR}/*")
  if(python_root)
    file(GLOB_RECURSE modules "${python_root}/${CPACK_VELLOTAP_PYTHON_DIR}/*.so")
    list(APPEND programs ${modules})
  endif()
  foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_VELLOTAP_STRIP}" --remove-section=.comment
                            --remove-section=.note --strip-unneeded "${program}"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "strip failed on ${program}")
    endif()
  endforeach()
endif()
