/*
 * Numbers of the setup segment's layout that the assembly entry, the C++
 * main sequence and the build's stack check share. Plain #defines, so the
 * assembler and the stack check can read them too.
 */
#pragma once

/*
 * Bytes of stack setup_entry keeps below the stack top. The deepest path
 * (setup_printf's 1 KiB buffer under the video menu, the BIOS call's frame
 * and what the BIOS itself pushes) must fit; stack_budget.py checks that
 * after every link.
 */
#define SETUP_STACK_SIZE 0xa00

/*
 * Room left on our stack for a BIOS service's own pushes: video BIOSes in
 * particular run their C code on the caller's stack.
 */
#define SETUP_BIOS_STACK_ALLOWANCE 0x200

/* Bytes bios_interrupt keeps on the stack below its caller's frame. */
#define BIOS_INTERRUPT_FRAME 0x80

/*
 * Bytes of struct bios_regs (bios.h), the record bios_interrupt loads and
 * stores: the pop-all image, GS, FS, ES, DS and EFLAGS.
 */
#define BIOS_REGS_SIZE 44

/* heap_end_ptr counts from the end of the heap minus this. */
#define HEAP_END_PTR_BIAS 0x200

