# cmake -DNM=nm -DLIBRARY=libvellotap.so|.a -P check_exports.cmake: fails when
# the library defines a global function that is not one of the header's
# (vellotap_*), which could clash with a program's own. The C++ runtime's own
# inline functions (namespace std, __gnu_cxx, the placement operators new
# and delete), which its headers declare visible and an unoptimised build
# keeps out of line, are the runtime's and the same everywhere.
execute_process(COMMAND "${NM}" -g --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TW] [^\n]+" functions "${symbols}")
set(api 0)
foreach(entry IN LISTS functions)
  string(REGEX REPLACE "^[0-9a-f]+ [TW] " "" name "${entry}")
  if(name MATCHES "^vellotap_")
    math(EXPR api "${api} + 1")
  elseif(NOT name MATCHES "^_ZN?K?(St|9__gnu_cxx)" AND NOT name MATCHES "^_Z(nw|na|dl|da)")
    message(SEND_ERROR "${LIBRARY} exports ${name}")
  endif()
endforeach()
if(api EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports none of the header's functions")
endif()
message(STATUS "${LIBRARY}: ${api} functions, all of the header")
