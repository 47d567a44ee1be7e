#pragma once
// The NFS-server control call: its version, commands and the sizes of the
// records it moves. The argument record holds the version at offset 0 and
// the command's request record at NFSCTL_ARG_REQUEST; the 32-bit record
// holds the same fields at 4-byte alignment.
#define NFSCTL_VERSION 0x0201

#define NFSCTL_SVC 0
#define NFSCTL_ADDCLIENT 1
#define NFSCTL_DELCLIENT 2
#define NFSCTL_EXPORT 3
#define NFSCTL_UNEXPORT 4
#define NFSCTL_GETFD 7
#define NFSCTL_GETFS 8
#define NFSCTL_NR_COMMANDS 9

#define NFSCTL_ARG_REQUEST 8
#define NFSCTL_ARG_SIZE (NFSCTL_ARG_REQUEST + 2088)
#define NFSCTL_RES_SIZE 132
