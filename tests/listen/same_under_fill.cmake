# cmake -DKEYER=... -DLISTEN=... -DDIR=... [-DVALGRIND=...] [-DEMULATOR=...] -P same_under_fill.cmake:
# the listener's items for a weak recording (where characters are decided
# from the envelope kept) do not depend on what fresh memory holds. It keys
# the recording, decodes it twice with the allocator filling new memory with
# two different bytes (glibc's MALLOC_PERTURB_, AddressSanitizer's
# malloc_fill_byte over blocks of any size) and fails when the items differ;
# with valgrind given, also when it reports a read of unset memory.
file(MAKE_DIRECTORY "${DIR}")
set(wave "${DIR}/weak.wav")
execute_process(COMMAND ${EMULATOR} "${KEYER}" --rate 8000 --wpm 18 --tone 650 --snr-db 0 --seed 7 --fade-db 10
                        --fade-period 3 -o "${wave}" "CQ CQ DE PA3ABC PA3ABC K TNX FER CALL 599 BK"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the keyer failed: ${failed}")
endif()
foreach(fill 85 170)
  set(ENV{MALLOC_PERTURB_} ${fill})
  set(ENV{ASAN_OPTIONS} "malloc_fill_byte=${fill}:max_malloc_fill_size=100000000:$ENV{ASAN_OPTIONS}")
  foreach(piece 4096 333)
    execute_process(COMMAND ${EMULATOR} "${LISTEN}" --tsv --piece ${piece} "${wave}" OUTPUT_VARIABLE items_${fill}_${piece}
                    RESULT_VARIABLE failed)
    if(NOT failed EQUAL 0)
      message(FATAL_ERROR "listen_wave failed (${failed}) with fill ${fill}")
    endif()
  endforeach()
endforeach()
if(items_85_4096 STREQUAL "")
  message(FATAL_ERROR "no items from the weak recording")
endif()
foreach(other items_170_4096 items_85_333 items_170_333)
  if(NOT items_85_4096 STREQUAL ${other})
    message(FATAL_ERROR "the items differ with the fill of fresh memory or the piece size:\n${items_85_4096}\n--- against ---\n${${other}}")
  endif()
endforeach()
if(VALGRIND)
  unset(ENV{MALLOC_PERTURB_})
  execute_process(COMMAND "${VALGRIND}" -q --error-exitcode=9 "${LISTEN}" --tsv "${wave}"
                  OUTPUT_VARIABLE items_valgrind ERROR_VARIABLE report RESULT_VARIABLE failed)
  if(failed EQUAL 9 OR NOT items_valgrind STREQUAL items_85_4096)
    message(FATAL_ERROR "valgrind: ${report}")
  endif()
endif()
message(STATUS "the same items whatever fresh memory holds")
