// Account security primitives: passwords and tokens, the rate limiter, the
// proof-of-work browser check, CSRF tokens and the second factor.
#pragma once

#include "auth/csrf.h"
#include "auth/hashgate.h"
#include "auth/limiter.h"
#include "auth/login.h"
#include "auth/password.h"
#include "auth/pow.h"
#include "auth/totp.h"
