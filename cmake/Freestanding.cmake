# Compiler and linker flags of the programs that run on the bare machine.
# Each program gets an INTERFACE target that its objects and libraries link.
# Each also defines the program's own name (OVRIN_SETUP, OVRIN_PM,
# OVRIN_TEST_KERNEL): the machine-access headers in common/hw stop a build
# that lacks it, so host code never compiles real port I/O by mistake.

set(OVRIN_FREESTANDING_COMMON
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-common -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit -nostdinc++>)

# 16-bit real-mode setup program: g++ -m16 (32-bit code with operand-size
# prefixes), linked at 0 in the setup segment. The call graph with
# per-function stack use (-fcallgraph-info=su) of every object feeds the
# setup's stack budget check.
add_library(ovrin_setup_flags INTERFACE)
target_compile_options(ovrin_setup_flags INTERFACE
  -m16 -march=i386 -mregparm=3 -mpreferred-stack-boundary=2 -Os
  -fno-pic -fno-pie -fno-jump-tables -fstack-usage
  $<$<COMPILE_LANGUAGE:CXX,C>:${OVRIN_FREESTANDING_COMMON}>
  $<$<COMPILE_LANGUAGE:CXX>:-fcallgraph-info=su>)
target_compile_definitions(ovrin_setup_flags INTERFACE OVRIN_SETUP=1)
target_include_directories(ovrin_setup_flags INTERFACE
  ${OVRIN_BOOT_IMAGE_DIR}/setup ${OVRIN_BOOT_IMAGE_DIR}/common ${OVRIN_BOOT_IMAGE_DIR})
target_link_options(ovrin_setup_flags INTERFACE
  -m16 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-m,elf_i386 -Wl,--no-warn-rwx-segments)

# 64-bit protected-mode part (entry code, decompressor, EFI stub): position
# independent, linked at 0; only the global offset table holds absolute links.
add_library(ovrin_pm_flags INTERFACE)
target_compile_options(ovrin_pm_flags INTERFACE
  -m64 -O2 -fpie -fvisibility=hidden -mno-red-zone -mgeneral-regs-only
  -mno-mmx -mno-sse -mno-sse2 -mno-80387 -mcmodel=small
  $<$<COMPILE_LANGUAGE:CXX,C>:${OVRIN_FREESTANDING_COMMON}>)
target_compile_definitions(ovrin_pm_flags INTERFACE OVRIN_PM=1)
# The part's two environments each add their own folder first: the
# decompressor its own, the EFI stub efi-stub/ (so neither finds the other's
# headers). common/pm holds what both use: copy, fill and the C library names.
target_include_directories(ovrin_pm_flags INTERFACE
  ${OVRIN_BOOT_IMAGE_DIR}/common/pm ${OVRIN_BOOT_IMAGE_DIR}/common ${OVRIN_BOOT_IMAGE_DIR})
target_link_options(ovrin_pm_flags INTERFACE
  -m64 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,--emit-relocs
  -Wl,--no-dynamic-linker -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)

# The test kernel: an ELF64 EXEC linked for the kernel's top-2-GiB addresses,
# with its relocations kept for the image builder.
add_library(ovrin_kernel_flags INTERFACE)
target_compile_options(ovrin_kernel_flags INTERFACE
  -m64 -O2 -fno-pic -fno-pie -mcmodel=kernel -mno-red-zone -mgeneral-regs-only
  -mno-mmx -mno-sse -mno-sse2 -mno-80387
  $<$<COMPILE_LANGUAGE:CXX,C>:${OVRIN_FREESTANDING_COMMON}>)
target_compile_definitions(ovrin_kernel_flags INTERFACE OVRIN_TEST_KERNEL=1)
target_include_directories(ovrin_kernel_flags INTERFACE ${OVRIN_BOOT_IMAGE_DIR}/common)
target_link_options(ovrin_kernel_flags INTERFACE
  -m64 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,--emit-relocs
  -Wl,-z,max-page-size=0x200000 -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
