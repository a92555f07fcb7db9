// Message texts of the queue service.
#include "common/services/queue_types.h"
#include "host/core/host.h"

namespace qelqueue {
namespace {
const qelhost::MessageText kTexts[] = {
    {VX_E_QUEUE_UNKNOWN, "The queue is not defined."},
    {VX_E_QUEUE_EMPTY_PATH, "The queue path is empty or names no queue."},
    {VX_E_QUEUE_TOO_LONG, "The message is longer than the queue's maximum message length."},
    {VX_E_QUEUE_HANDLE, "The queue connection, queue or transaction handle is not known."},
    {VX_E_QUEUE_STORE, "The queue store could not be read or written."},
    {VX_E_QUEUE_BROKER, "The message broker could not be reached or refused the request."},
    {VX_E_QUEUE_MODE, "The queue is not open for this operation."},
    {VX_E_QUEUE_PROPERTY, "A message property or get option cannot be used."},
    {VX_S_QUEUE_INQUIRE, "The attributes of the queue could not be had."},
};
qelhost::MessageRegistrar g_register(kTexts);
}  // namespace
}  // namespace qelqueue
