#pragma once
// ldns for C++ code: its header may define true and false as integers for
// C compilers without <stdbool.h>; here they are the C++ keywords again.

#include <ldns/ldns.h>

#ifdef true
#undef true
#endif
#ifdef false
#undef false
#endif
