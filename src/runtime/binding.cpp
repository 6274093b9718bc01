// PLACEHOLDER: argument binding lands with its own change.
#include "binding.hpp"
