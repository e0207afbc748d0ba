#pragma once

#include "base/time_point.hpp"

namespace planomat {

// A random duration from zero up to `most`, both included; zero when `most` is not positive.
// Spreads starts that fall due at the same instant; no secret depends on it.
Duration randomDelayUpTo(Duration most);

}  // namespace planomat
