// PLACEHOLDER: integer conversion lands with its own change.
#include "convert.hpp"
