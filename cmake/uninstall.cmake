# Removes the files listed in MANIFEST (the install_manifest.txt that
# `cmake --install` writes), then every folder of theirs that is left empty,
# up to the installation prefix; the prefix's bin, share and share/man are
# kept, as other programs share them.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} not found (run cmake --install first)")
endif()
file(STRINGS "${MANIFEST}" files)
set(folders "")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(FATAL_ERROR "cannot remove ${file}")
    endif()
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  list(APPEND folders "${folder}")
endforeach()

# The deepest folders first, each followed up while it is empty.
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  while(IS_DIRECTORY "${folder}" AND NOT folder MATCHES "/(bin|share|share/man)$"
        AND folder MATCHES "^/.+/")
    file(GLOB left "${folder}/*" "${folder}/.*")
    if(left)
      break()
    endif()
    message(STATUS "Removing the empty folder ${folder}")
    execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE failed)
    if(failed)
      break()
    endif()
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
