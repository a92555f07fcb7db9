// Types that the host service signatures use. One header per area, beside its fragment.
#pragma once
#include "common/host_objects.h"
#include "common/services/core_types.h"
#include "common/services/shared_types.h"
#include "common/services/data_types.h"
#include "common/services/archive_types.h"
#include "common/services/retrieve_types.h"
#include "common/services/callrt_types.h"
#include "common/services/net_types.h"
#include "common/services/queue_types.h"
#include "common/services/publish_types.h"
