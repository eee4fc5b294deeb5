/*
 * The processor instructions that assembly files use to ask about and set up
 * the processor, as macros: CPUID, RDMSR, WRMSR. Each behaves exactly as the
 * instruction does (CPUID: EAX and ECX in, EAX-EDX out; RDMSR: ECX in, EDX:EAX
 * out; WRMSR: ECX and EDX:EAX in). Host tests put a stand-in of the same name
 * first on the include path (tests/host/hw/cpu_asm.h) that asks a scripted
 * processor instead.
 */
#pragma once

#ifndef OVRIN_PM
#error "hw/cpu_asm.h is the machine's (the protected-mode part's 32-bit entry): a host build must find tests/host/hw first"
#endif

#define CPUID cpuid
#define RDMSR rdmsr
#define WRMSR wrmsr
