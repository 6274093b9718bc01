// The one ModuleState of the process.
#include "state.hpp"

constinit ModuleState state{};
