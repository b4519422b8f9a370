// The two stratum connections of the process.
#include "net/stratum_ctx.h"

stratum_ctx stratum("User", connection_role::user);
stratum_ctx devfee_ctx("DevFee", connection_role::fee);
