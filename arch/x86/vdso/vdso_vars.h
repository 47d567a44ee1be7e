#pragma once
// The 64-bit vDSO's address slots, shared by the image and the kernel that
// fills them at boot: the section name, their order and the marker the
// built image carries.
#define VDSO_VARS_SECTION ".vdso_vars"
#define VDSO_VAR_MARKER 0x5644534f5641524cUL
#define VDSO_VAR_JIFFIES 0
#define VDSO_VAR_VGETCPU_MODE 1
#define VDSO_VAR_GTOD 2
#define VDSO_NR_VARS 3
