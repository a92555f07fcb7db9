// Message texts of the queue service.
#include "common/services/queue_types.h"
#include "host/core/host.h"

namespace qelqueue {
namespace {
// Each row pairs a status code with the text shown for it; %1, %2 and %3 mark where values are put
// in. Codes starting 0x8014 have the top bit set and are failures, while those starting 0x0014 are
// notes and warnings that do not stop the work. A text may skip a number, as "%1.%3" does in the
// last row, so the numbers must keep to the values given and not be renumbered in reading order.
// Rows written with | combine a base whose low byte is zero with a decimal number: 0x00149800u |
// 85 is 0x00149855, and with 150 it is 0x00149896.
const qelhost::MessageText kTexts[] = {
    {VX_E_QUEUE_UNKNOWN,
     "The queue is not defined; define it with \"qelhost queue define MANAGER/QUEUE\" (add --transactional for a "
     "queue written under transactions)."},
    {VX_E_QUEUE_EMPTY_PATH, "The queue path is empty, names no queue or ends in a separator."},
    {VX_E_QUEUE_NAME, "The queue path or setting names what the queue service cannot use."},
    {VX_E_QUEUE_LEFT, "Not all the messages of the failed publish could be taken off the queue again."},
    {VX_E_QUEUE_DAMAGED,
     "A message of the queue store does not match the checksum kept with it: the store file is damaged, and the "
     "package it belongs to is not handed out."},
    {VX_E_QUEUE_OUTCOME_UNKNOWN, "Whether the message broker carried out a request, or still holds what was put, is unknown."},
    {VX_E_QUEUE_TOO_LONG, "The message is longer than the queue's maximum message length."},
    {VX_E_QUEUE_HANDLE, "The queue connection, queue or transaction handle is not known."},
    {VX_E_QUEUE_STORE, "The queue store could not be read or written."},
    {VX_E_QUEUE_BROKER, "The message broker could not be reached or refused the request."},
    {VX_E_QUEUE_MODE, "The queue is not open for this operation."},
    {VX_E_QUEUE_PROPERTY, "A message property or get option cannot be used."},
    {VX_E_QUEUE_BROKER_MEMORY,
     "The package is larger than the message broker can hold in memory for a browse, so no retrieval would find "
     "it; raise the broker's memory limit (<systemUsage><memoryUsage limit=...>) and its Java heap, and set "
     "QEL_QUEUE_BROKER_MEMORY to that limit in bytes."},
    {VX_S_QUEUE_INQUIRE, "The attributes of the queue could not be had."},
    // The queue transports' own messages (set 659).
    {0x80149939u, "The URL is too short for its scheme %1."},
    {0x8014993au, "The file URL has no path."},
    {0x8014993bu, "The URL part after a percent sign is incomplete: %1 bytes \"%2\" remain."},
    {0x8014993cu, "The URL scheme holds the character \"%1\", which a scheme cannot hold."},
    {0x8014993du, "The URL has no scheme."},
    {0x8014993eu, "The file URL has an empty path."},
    {0x8014993fu, "The ldap URL scope \"%1\" is not base, one or sub."},
    {0x80149940u, "The ftp URL type part \"%2\" is not ;type=A, D or I."},
    {0x80149941u, "The URL's user information begins with a colon."},
    {0x80149942u, "The URL scheme \"%2\" is not known."},
    {0x80149943u, "The URL scheme is not followed by \"://\" but by \"%1\"."},
    {0x8014981bu, "No message of the package was found on the queue."},
    {0x8014981cu, "The queue returned no message."},
    {0x8014981du, "A queue message of an unexpected type was read."},
    {0x80149810u, "The messages put to a queue could not be committed."},
    {0x80149881u, "The queue %1 could not be opened."},
    {0x0014997cu, "The attributes of the queue %1 could not be had; it is written without a transaction."},
    {0x0014982bu, "The messages already put to the queue %1 stay there."},
    {0x80149a30u,
     "ERROR: Whether the package reached the queues named above is unknown (the messages above say what happened). "
     "The package may be there or delivered: look for it (qelhost queue browse) before you publish it again."},
    {0x00149a31u,
     "WARNING: The package may be on the queue %1, or already taken from it by a reader: the broker did not confirm "
     "it, or the check after the publish could not find it."},
    {0x0014980fu, "The package has no entry for the queue %1; its header is sent all the same."},
    {0x00149988u, "The limit %1 is too large: a limit is less than twice %2."},
    {0x80149867u, "The archive selection of a queue location must be 1 or 2."},
    {0x80149847u, "The queue location names no queue."},
    {0x80149a20u, "A queue message body ends inside a field or holds an impossible count."},
    {0x80149a21u, "A record of %1 bytes does not fit into an empty queue message of %2 bytes."},
    {0x80149a23u, "An index or integrity constraint names a variable that the data set does not have."},
    {0x80149a22u, "The CORRELATIONID value is longer than 256 bytes."},
    {0x80149a24u, "The stored name %1 would be written outside the target folder; the entry is not retrieved."},
    {0x00149a25u, "WARNING: Damaged or incomplete packages on the queue were left out; the other packages were opened."},
    {0x80149a32u,
     "ERROR: The package with correlation id %1 (message id %2) is incomplete on the queue: %3. It was left out; "
     "when no publish or removal of it is under way, qelhost queue clean removes what is left of it."},
    {0x80149a33u, "ERROR: Message %1 of the entry is %2 bytes long, shorter than the ones before it: the entry is damaged."},
    {0x80149a34u,
     "ERROR: Another reader took the package: its end message is no longer on the queue. This reader removed "
     "nothing of it."},
    {0x80149a26u, "ERROR: The package header with correlation id %1 (message id %2) is damaged; the package was left out."},
    {0x00149800u | 85, "NOTE: The data set was created under the name %1 that the queue message holds."},
    {0x00149800u | 150, "NOTE: The name %1 that the queue message holds is not a valid member name."},
    {0x80149888u, "ERROR: The data set options of the entry could not be applied."},
    {0x801498b2u, "ERROR: A package stored as one archive on the queue could not be opened; it was left out."},
    {0x80149822u, "ERROR: The view member's header does not name the view engine; the view cannot be sent."},
    {0x00149823u, "WARNING: The sort information of data set %1.%3 could not be read; it is sent without it."},
};
// Constructing this object hands the table over during static initialisation, so no function has
// to be called for it. It must stay below kTexts, since objects of one source file are initialised
// in the order they are defined. The array goes in without a separate count, so a new row needs no
// other change here. The table has static storage and outlives every call that looks up a text.
// Nothing refers to the object by name: if this code is put into a static library, the linker may
// leave it out, and the texts with it, unless something else pulls it in.
qelhost::MessageRegistrar g_queueMessages(kTexts);
}  // namespace
}  // namespace qelqueue
