// Placeholder, filled in by its author.
#include "harness.hpp"
