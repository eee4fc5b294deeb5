/*
 * The compressed kernel: one gzip member at image offset 0x3b4 (placed by
 * pm.ld). Data only; no processor state involved.
 */
	.section .payload, "a"
	.globl	payload_start, payload_end
payload_start:
	.incbin	OVRIN_PAYLOAD_FILE
payload_end:

	.section .note.GNU-stack, "", @progbits
