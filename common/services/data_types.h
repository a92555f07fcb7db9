// Types used by the host services of this area.
#pragma once
#include "common/host_objects.h"
