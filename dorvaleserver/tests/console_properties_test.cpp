// Console command tests (to come).
#include "consoletestsupport.h"
