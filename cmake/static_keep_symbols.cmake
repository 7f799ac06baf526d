# cmake -DNM=nm -DOBJECT=merged.o -DAPI=api_symbols.txt -DOUT=keep.txt
#       -P static_keep_symbols.cmake
# Writes the symbols of the static archive's merged object that stay global:
# the header's functions (API, one a line), and the weak definitions of the
# C++ runtime's templates and inline functions (namespace std, __gnu_cxx:
# their code, typeinfo, vtables and guards; the inline operators new and
# delete, kept out of line in a Debug build) that the object holds. Those are
# in COMDAT groups, which the linker merges by name with a program's own
# copies: made local, a program that instantiates the same template (any
# std::vector<float>) makes the linker drop the object's copy and leaves its
# references pointing into a discarded section, and it does not link.
execute_process(COMMAND "${NM}" --defined-only "${OBJECT}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${OBJECT}")
endif()
file(READ "${API}" keep)
string(REGEX MATCHALL "[0-9a-f]+ [VWu] [^\n]+" weak "${symbols}")
foreach(entry IN LISTS weak)
  string(REGEX REPLACE "^[0-9a-f]+ [VWu] " "" name "${entry}")
  if(name MATCHES "^_Z(T[ISV]|GV)?N?K?(St|9__gnu_cxx)" OR name MATCHES "^_Z(nw|na|dl|da)")
    string(APPEND keep "${name}\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${keep}")
