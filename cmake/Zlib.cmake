# zlib for the decompressor: Debian's source package, fetched into the build
# tree and compiled with the protected-mode part's freestanding flags. Only the
# inflater is built; its memory comes from the boot heap through callbacks.
set(OVRIN_ZLIB_DIR ${CMAKE_BINARY_DIR}/_deps/zlib)
if(NOT EXISTS ${OVRIN_ZLIB_DIR}/inflate.c)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-zlib.sh ${OVRIN_ZLIB_DIR}
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "could not fetch zlib's source package (scripts/fetch-zlib.sh)")
  endif()
endif()

# The inflater alone, for the protected-mode part: no C library (Z_SOLO), no
# gzip wrapper (the decompressor reads the gzip header itself), so neither
# zutil.c nor crc32.c is linked; zmemcpy and friends come from the
# decompressor (decompressor/zlib_support.cpp).
add_library(ovrin_pm_zlib STATIC
  ${OVRIN_ZLIB_DIR}/inflate.c
  ${OVRIN_ZLIB_DIR}/inftrees.c
  ${OVRIN_ZLIB_DIR}/inffast.c
  ${OVRIN_ZLIB_DIR}/adler32.c)
target_link_libraries(ovrin_pm_zlib PRIVATE ovrin_pm_flags)
target_compile_definitions(ovrin_pm_zlib PUBLIC Z_SOLO NO_GZIP)
target_compile_options(ovrin_pm_zlib PRIVATE -w)
target_include_directories(ovrin_pm_zlib PUBLIC ${OVRIN_ZLIB_DIR})
