// Begin and end of an assembly routine: symbol, type, size and call-frame
// information, so that gdb can walk a backtrace through it. The frame
// information goes to .debug_frame: it is not loaded, and the image's bytes
// do not change with it.
#pragma once

#ifdef __ASSEMBLER__
	.cfi_sections .debug_frame

// func NAME: a hidden global function; its frame starts as at a call (the
// caller's frame at sp, the return address in x30)
.macro func name
	.globl	\name
	.hidden	\name
	.type	\name, %function
\name:
	.cfi_startproc
.endm

// endfunc NAME: the end of the function func NAME began
.macro endfunc name
	.cfi_endproc
	.size	\name, . - \name
.endm
#endif
