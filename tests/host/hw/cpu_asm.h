/*
 * Host stand-in for hw/cpu_asm.h: the instructions become calls into the
 * compatibility-mode harness (tests/host/compat32.S), which asks the scripted
 * processor of tests/host/hw/cpu.h and returns exactly what the instruction
 * would leave: only the instruction's output registers change, the flags are
 * kept. Only for 32-bit code run through run32 (compat32.h).
 */
#pragma once

#define CPUID call host_cpuid32
#define RDMSR call host_rdmsr32
#define WRMSR call host_wrmsr32
