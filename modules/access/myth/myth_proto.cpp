// placeholder: filled in by its unit
#include "myth.h"
