// The SIP library's headers, for the SIP layer's own sources only: no
// header outside sip/ includes this one, so that the library's names stay
// in this layer.
#pragma once

#include <re/re.h>

// The debug printing functions are declared only for a source that names its
// module, as the library's own do.
#define DEBUG_MODULE "answer"
#define DEBUG_LEVEL 0
#include <re/re_dbg.h>
