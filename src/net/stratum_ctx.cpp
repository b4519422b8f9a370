// The two stratum connections of the process.
#include "net/stratum_ctx.h"

stratum_ctx stratum("User");
stratum_ctx devfee_ctx("DevFee");
