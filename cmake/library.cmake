# The decoder as a library for other programs: libvellotap, static and
# shared, made from the objects of vellotap_decoder_objects (and of the
# listener's sources, when the listener is built) with the public face
# include/vellotap/vellotap.h. Installed with its header, a CMake package
# (find_package(vellotap) gives vellotap::vellotap, the shared library, and
# vellotap::vellotap_static) and a pkg-config file (vellotap.pc), all in the
# component "library", which the Debian package of the programs leaves out.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(VELLOTAP_HAVE_LISTENER)
  set(VELLOTAP_HAVE_LISTENER_VALUE 1)
else()
  set(VELLOTAP_HAVE_LISTENER_VALUE 0)
endif()
set(VELLOTAP_GENERATED_INCLUDE "${PROJECT_BINARY_DIR}/include")
configure_file("${PROJECT_SOURCE_DIR}/include/vellotap/vellotap_config.h.in"
               "${VELLOTAP_GENERATED_INCLUDE}/vellotap/vellotap_config.h" @ONLY)

add_library(vellotap_api_objects OBJECT src/api/vellotap_api.cpp)
set_target_properties(vellotap_api_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_definitions(vellotap_api_objects PRIVATE VELLOTAP_BUILDING_LIBRARY)
target_include_directories(vellotap_api_objects PRIVATE src
  "${PROJECT_SOURCE_DIR}/include" "${VELLOTAP_GENERATED_INCLUDE}")
target_link_libraries(vellotap_api_objects PRIVATE vellotap_settings)

set(vellotap_library_objects
  $<TARGET_OBJECTS:vellotap_decoder_objects> $<TARGET_OBJECTS:vellotap_api_objects>)
if(VELLOTAP_HAVE_LISTENER)
  # The listener's own sources, whatever they are, compiled once more for
  # the library: position-independent and hidden but for the face.
  get_target_property(vellotap_listen_sources vellotap_listen SOURCES)
  add_library(vellotap_listen_objects OBJECT ${vellotap_listen_sources})
  set_target_properties(vellotap_listen_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(vellotap_listen_objects PRIVATE src)
  target_include_directories(vellotap_listen_objects SYSTEM PRIVATE ${VELLOTAP_KISSFFT_DIR})
  target_link_libraries(vellotap_listen_objects PRIVATE vellotap_settings)
  list(APPEND vellotap_library_objects $<TARGET_OBJECTS:vellotap_listen_objects>)
endif()

# Both land in lib/ of the build folder, apart from the programs' archives.
foreach(kind shared static)
  string(TOUPPER ${kind} kind_upper)
  add_library(vellotap_${kind}_library ${kind_upper} ${vellotap_library_objects})
  set_target_properties(vellotap_${kind}_library PROPERTIES
    OUTPUT_NAME vellotap
    LINKER_LANGUAGE CXX
    ARCHIVE_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib"
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib")
  target_include_directories(vellotap_${kind}_library INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${VELLOTAP_GENERATED_INCLUDE}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
# The shared library's version is the project's numbers (0.1); its soname
# changes with the first of them.
set_target_properties(vellotap_shared_library PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME vellotap)
set_target_properties(vellotap_static_library PROPERTIES EXPORT_NAME vellotap_static)
# The static archive holds one object, linked from all of them, in which only
# the functions of the header stay global: the stages' own names (read_byte,
# decode_morse, ...) cannot clash with a program that links the archive, as
# the shared library hides them by their visibility. The C++ runtime's
# template instances stay global too, so that they merge with a C++
# program's own (cmake/static_keep_symbols.cmake).
file(STRINGS "${PROJECT_SOURCE_DIR}/include/vellotap/vellotap.h" vellotap_api_lines
     REGEX "^VELLOTAP_API .*vellotap_[a-z_]+\\(")
set(vellotap_api_symbols "")
foreach(line IN LISTS vellotap_api_lines)
  string(REGEX MATCH "vellotap_[a-z_]+\\(" name "${line}")
  string(REPLACE "(" "" name "${name}")
  string(APPEND vellotap_api_symbols "${name}\n")
endforeach()
file(WRITE "${PROJECT_BINARY_DIR}/vellotap_api_symbols.txt" "${vellotap_api_symbols}")
if(CMAKE_OBJCOPY)
  set(vellotap_merged "${PROJECT_BINARY_DIR}/vellotap_merged.o")
  add_custom_command(TARGET vellotap_static_library POST_BUILD
    COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib -o "${vellotap_merged}" ${vellotap_library_objects}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJECT=${vellotap_merged}
            -DAPI=${PROJECT_BINARY_DIR}/vellotap_api_symbols.txt
            -DOUT=${PROJECT_BINARY_DIR}/vellotap_static_symbols.txt
            -P ${CMAKE_CURRENT_LIST_DIR}/static_keep_symbols.cmake
    COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${PROJECT_BINARY_DIR}/vellotap_static_symbols.txt
            "${vellotap_merged}"
    COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE:vellotap_static_library>
    COMMAND ${CMAKE_AR} qc $<TARGET_FILE:vellotap_static_library> "${vellotap_merged}"
    COMMAND ${CMAKE_RANLIB} $<TARGET_FILE:vellotap_static_library>
    COMMAND_EXPAND_LISTS VERBATIM)
endif()

# The sanitizers' runtime, when the objects were built with them.
if(VELLOTAP_SANITIZE)
  target_link_options(vellotap_shared_library PRIVATE -fsanitize=address,undefined)
endif()

install(TARGETS vellotap_shared_library vellotap_static_library
  EXPORT vellotapTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
install(FILES "${PROJECT_SOURCE_DIR}/include/vellotap/vellotap.h"
              "${VELLOTAP_GENERATED_INCLUDE}/vellotap/vellotap_config.h"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellotap COMPONENT library)

set(vellotap_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vellotap)
install(EXPORT vellotapTargets NAMESPACE vellotap:: DESTINATION ${vellotap_cmake_dir}
        COMPONENT library)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/vellotapConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/vellotapConfig.cmake" INSTALL_DESTINATION ${vellotap_cmake_dir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/vellotapConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/vellotapConfig.cmake"
              "${PROJECT_BINARY_DIR}/vellotapConfigVersion.cmake"
        DESTINATION ${vellotap_cmake_dir} COMPONENT library)

# The file finds the prefix from where it lies, so that it holds after
# `cmake --install build --prefix X` too.
file(RELATIVE_PATH VELLOTAP_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VELLOTAP_PC_TO_PREFIX "${VELLOTAP_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/vellotap.pc.in" "${PROJECT_BINARY_DIR}/vellotap.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/vellotap.pc"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

# The Debian package holds the programs alone (the component every other
# install rule falls in), not the library for developers.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
