/*
 * What a processor must have to run the 64-bit kernel. Read by the feature
 * logic (cpu_features.cpp) and by the 32-bit entry's check (verify_cpu.S),
 * so this header holds plain constants and C comments only.
 */
#pragma once

/* Word 0 (CPUID leaf 1, EDX): fpu msr pae cx8 cmov fxsr sse sse2. */
#define CPU_REQUIRED_WORD0 0x07008161
/* Word 1 (CPUID leaf 0x80000001, EDX): lm. */
#define CPU_REQUIRED_WORD1 0x20000000
/* SSE and SSE2 within word 0: AMD parts may have them switched off in HWCR. */
#define CPU_SSE_SSE2_BITS  0x06000000
/* The level the kernel needs: 64 means long mode. */
#define CPU_REQUIRED_LEVEL 64

#define MSR_AMD_HWCR          0xc0010015
#define HWCR_SSE_DISABLE      (1 << 15)
#define MSR_IA32_MISC_ENABLE  0x000001a0
#define MISC_ENABLE_XD_DISABLE_HIGH (1 << 2) /* bit 34: bit 2 of the upper half */
#define MSR_VIA_FCR           0x00001107
#define MSR_TRANSMETA_CPUID_MASK 0x80860004

#define EFLAGS_AC 0x40000
#define EFLAGS_ID 0x200000
