/*
 * The record thunk_harness_run works on, shared by the harness (assembly)
 * and the test (C++, which checks these offsets against its struct).
 */
#pragma once

#define TC_FUNCTION     0x000   /* the service the thunk calls */
#define TC_ARGS         0x008   /* a1-a6 */
#define TC_MISALIGN     0x038   /* 0: RSP a multiple of 16 at the call to the thunk; 8: off by 8 */
#define TC_KEEP         0x040   /* RBX, RBP, R12-R15 loaded before the call */
#define TC_XMM          0x070   /* XMM0-XMM5 loaded before the call */
#define TC_RESULT       0x0d0   /* RAX after */
#define TC_KEEP_AFTER   0x0d8   /* RBX, RBP, R12-R15 after */
#define TC_XMM_AFTER    0x108   /* XMM0-XMM5 after */
#define TC_RSP_BEFORE   0x168   /* RSP at the call instruction */
#define TC_RSP_AFTER    0x170   /* RSP right after the return */
#define TC_SIZE         0x178
