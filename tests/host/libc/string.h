#pragma once
// The kernel's runtime library as the host build sees it. The kernel's
// sources include "string.h"; on the host the quoted search finds this file
// first (CMakeLists.txt), which renames the library's routines to k-prefixed
// names so that the test program keeps the C library's own. The host's
// declarations come first, then every use in kernel code is redirected to
// the kernel's versions, then the kernel's header declares them.
#include <string.h>
#include <strings.h>

#define memcpy k_memcpy
#define memset k_memset
#define strlen k_strlen
#define strcmp k_strcmp
#define strcasecmp k_strcasecmp
#define strncasecmp k_strncasecmp

#include "../../../libc/include/string.h"
