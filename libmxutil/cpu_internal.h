#ifndef MXUTIL_CPU_INTERNAL_H
#define MXUTIL_CPU_INTERNAL_H

/* Per-architecture detection; each returns the flags of this processor. */
int qx_get_cpu_flags_arm(void);
int qx_get_cpu_flags_x86(void);

#endif /* MXUTIL_CPU_INTERNAL_H */
