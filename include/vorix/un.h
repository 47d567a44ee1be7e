#pragma once
// The local-family socket address. Plain C: shared with the guest test
// programs.
#include "vorix/socket_abi.h"

#define UNIX_PATH_MAX 108

struct sockaddr_un {
	sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};

static_assert(sizeof(struct sockaddr_un) == 110, "sockaddr_un layout");
