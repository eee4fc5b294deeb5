# The components several programs compile from one text, declared once:
# the command line, the serial console, the routines and the processor's
# features. Each program and test links the library of the kind it needs
# instead of naming the sources again.
#
#   ovrin_component(<component> <kind> [NAME <target>] [COMPILE_OPTIONS <option>...])
#
# Kinds:
#   setup     the setup program's build (ovrin_setup_flags): an OBJECT
#             library, linked whole by the program
#   pm        the protected-mode part's build (ovrin_pm_flags), used by the
#             decompressor and the EFI stub: an OBJECT library
#   host-setup, host-pm
#             the setup's or the protected-mode part's sources built for the
#             host, with the host stand-ins of the hw/ headers first on the
#             include path (ovrin_host_support) and the host flags
#             (ovrin_host_flags): a STATIC library
#   host      everything the component has, for the host; only for the
#             components whose two programs' parts can share one library
#             (not the command line: each program has its own window)
#
# The target is ovrin_<component>_<kind> (with '_' for '-') unless NAME
# gives another; COMPILE_OPTIONS are added to the kind's own, so that a
# consumer (a fuzzing or benchmark build) can make a variant of its own.
# The machine programs link each OBJECT library directly: an object
# library's objects reach only the targets that name it.
#
# A host library needs what its sources call from the others at link time:
# a test links serial before cmdline before routines, and the host
# stand-ins (tests/host/fake_*.cpp) it calls.

set(OVRIN_COMPONENTS cmdline serial routines cpu_features)

# Per component: the sources every build has (COMMON), the setup's and the
# protected-mode part's own (SETUP, PM), and those only a machine program
# has (PM_MACHINE: the C library names, which the host's C library gives).
set(_c ${OVRIN_BOOT_IMAGE_DIR}/common)
set(OVRIN_COMPONENT_cmdline_COMMON ${_c}/cmdline.cpp)
set(OVRIN_COMPONENT_cmdline_SETUP ${OVRIN_BOOT_IMAGE_DIR}/setup/cmdline_window.cpp)
set(OVRIN_COMPONENT_cmdline_PM ${OVRIN_BOOT_IMAGE_DIR}/decompressor/cmdline_window.cpp)
set(OVRIN_COMPONENT_cmdline_PER_PROGRAM ON)

set(OVRIN_COMPONENT_serial_COMMON ${_c}/serial.cpp)

set(OVRIN_COMPONENT_routines_COMMON ${_c}/routines.cpp)
set(OVRIN_COMPONENT_routines_SETUP ${OVRIN_BOOT_IMAGE_DIR}/setup/seg_routines.cpp)
set(OVRIN_COMPONENT_routines_PM ${_c}/pm/mem_routines.cpp)
set(OVRIN_COMPONENT_routines_PM_MACHINE ${_c}/pm/libc_symbols.cpp)

set(OVRIN_COMPONENT_cpu_features_COMMON ${_c}/cpu_features.cpp)
unset(_c)

function(ovrin_component component kind)
  cmake_parse_arguments(C "" "NAME" "COMPILE_OPTIONS" ${ARGN})
  if(NOT component IN_LIST OVRIN_COMPONENTS)
    message(FATAL_ERROR "ovrin_component: no component '${component}' (${OVRIN_COMPONENTS})")
  endif()
  set(p OVRIN_COMPONENT_${component})
  if(kind STREQUAL "setup")
    set(type OBJECT)
    set(sources ${${p}_COMMON} ${${p}_SETUP})
  elseif(kind STREQUAL "pm")
    set(type OBJECT)
    set(sources ${${p}_COMMON} ${${p}_PM} ${${p}_PM_MACHINE})
  elseif(kind STREQUAL "host-setup")
    set(type STATIC)
    set(sources ${${p}_COMMON} ${${p}_SETUP})
  elseif(kind STREQUAL "host-pm")
    set(type STATIC)
    set(sources ${${p}_COMMON} ${${p}_PM})
  elseif(kind STREQUAL "host")
    if(${p}_PER_PROGRAM)
      message(FATAL_ERROR "ovrin_component: ${component} has one host library per program: host-setup or host-pm")
    endif()
    set(type STATIC)
    set(sources ${${p}_COMMON} ${${p}_SETUP} ${${p}_PM})
  else()
    message(FATAL_ERROR "ovrin_component: no kind '${kind}' (setup, pm, host-setup, host-pm, host)")
  endif()

  if(C_NAME)
    set(target ${C_NAME})
  else()
    string(REPLACE "-" "_" suffix ${kind})
    set(target ovrin_${component}_${suffix})
  endif()

  add_library(${target} ${type} ${sources})
  if(kind STREQUAL "setup")
    target_link_libraries(${target} PRIVATE ovrin_setup_flags)
  elseif(kind STREQUAL "pm")
    target_link_libraries(${target} PRIVATE ovrin_pm_flags)
  else()
    # The host build sees the include folders its program's build has
    # first: common/pm for the protected-mode part, setup/ for the setup.
    if(kind STREQUAL "host-pm" OR kind STREQUAL "host")
      target_include_directories(${target} PRIVATE ${OVRIN_BOOT_IMAGE_DIR}/common/pm)
    endif()
    if(kind STREQUAL "host-setup" OR kind STREQUAL "host")
      target_include_directories(${target} PRIVATE ${OVRIN_BOOT_IMAGE_DIR}/setup)
    endif()
    target_link_libraries(${target} PUBLIC ovrin_host_support)
  endif()
  if(C_COMPILE_OPTIONS)
    target_compile_options(${target} PRIVATE ${C_COMPILE_OPTIONS})
  endif()
endfunction()
