// The runtime support's view of the module that links it.
#include "context.hpp"

constinit RuntimeContext runtime{};
