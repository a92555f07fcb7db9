// Texts of the statuses and notes of the network publishing and retrieval transports (message
// set 659, with the transports' own insertions: a text insertion is its length, then its bytes).
#include "host/core/host.h"

namespace {

const qelhost::MessageText kTransportMessages[] = {
    // callbacks and HTTP exchanges
    {0x807fc605u, "The reply handler stopped the request."},
    {0x803fc003u, "The reply holds data that is not valid."},
    {0x803fc064u, "End of data."},
    {0x807fc604u, "The request delivered no data."},
    {0x803fc002u, "Out of memory while handling a reply."},
    {0x807fc606u, "The reply is too large."},
    {0x807fc603u, "The server refused to create the collection %1: %2."},
    {0x807fc602u, "The request for %1 failed with HTTP status %3."},
    {0x80000809u, "The object is null."},
    {0x00001009u, "A line was longer than its record and was truncated."},
    {0x80003818u, "No more data."},
    {0x80005c11u, "The queue's attributes could not be read."},
    // options and locations
    {0x80149848u, "An option without a name was given."},
    {0x80149867u, "The archive selection of a queue location must be 1 or 2."},
    {0x801499adu, "The option %2 needs a value."},
    {0x801499aeu, "The value of the option %2 is not valid."},
    {0x801499a1u, "The option %2 conflicts with the option %4 given before."},
    {0xc014989eu, "The option value could not be used."},
    {0x80149869u, "A viewer option must be FILENAME: or FILEREF: followed by a path or a fileref."},
    {0x88149988u, "The limit %1 of the location is too large; it must be below %2 million."},
    {0x8014992eu, "The location kind must be COLLECTION or PARENT."},
    {0x80149937u, "A COLLECTION location needs a path."},
    {0x80149847u, "No queue was given for the destination."},
    {0x8014988fu, "The request has no destination."},
    {0x80149894u, "No COLLECTION_URL or PARENT_URL was given for the destination."},
    {0x8014989au, "COLLECTION_URL and PARENT_URL cannot both be given."},
    {0x80149963u, "Publishing an archive needs the option NAME."},
    {0x801499b0u, "SITE_URL is not a valid URL."},
    {0x801499b1u, "COLLECTION_URL is not a valid URL."},
    {0x801499b2u, "PARENT_URL is not a valid URL."},
    {0x801499afu, "The URL names no document library."},
    {0x801499b7u, "The URL names no folder in the document library."},
    {0x8014999cu, "The site URL cannot be found in the URL."},
    {0x801499b6u, "The folder name holds a character that is not allowed."},
    {0x8014998fu, "COLLECTION_FOLDER and PARENT_FOLDER cannot both be given."},
    {0x801499a0u, "No COLLECTION_FOLDER or PARENT_FOLDER was given."},
    {0x8014999eu, "No document library (LIST_NAME) was given."},
    {0x801499b8u, "A package archive cannot be published with IF_EXISTS=UPDATE or UPDATEANY."},
    {0x80149961u, "The package exists already and IF_EXISTS=NOREPLACE was given."},
    // WebDAV
    {0x8014997eu, "The name of the collection is not valid."},
    {0x80149984u, "The path of the collection is not valid."},
    {0xc0149985u, "The property %2 could not be written."},
    {0x801499b9u, "The server did not store every property of %1."},
    {0x80149964u, "The collection exists and cannot be updated."},
    {0x80149981u, "No more reference names are left in the collection %2."},
    {0x80149982u, "%2 holds no package properties."},   // %1 is the length of the URL %2
    {0x00149983u, "The encoding %2 is not known; the text is read without conversion."},
    {0x001498b5u, "A resource could not be deleted."},
    {0xc0149974u, "The creation date-time of the package is not valid."},
    {0xc014985cu, "The expiration date-time of the package is not valid."},
    {0x80149895u, "The property name prefix qel is reserved."},
    // names of entries in a folder of a server (every transport that writes folders)
    {0x80149a40u, "The entries %1 and %2 would both be stored as %3: give one of them another name "
                  "(for a file, DESTINATION_FILENAME)."},
    {0x80149a43u, "The URL %1 cannot be used: %2."},
    {0x80149a42u, "%1 exists and is not a package published here (it carries no package properties): "
                  "it is left as it is."},
    {0x80149a41u, "The name \"%1\" cannot be the name of a resource: it must not be empty, \".\" or \"..\", "
                  "nor hold '/', '\\' or control characters."},
    {0x00149820u, "An entry without a type was skipped."},
    // SharePoint
    {0x001499a7u, "NOTE: The package could not be published to %2; the next destination follows."},
    {0xc01499a8u, "The package could not be published to any destination."},
    {0x801498aeu, "The data set could not be written as CSV."},
    {0x801499a3u, "The transport file could not be written."},
    {0x801499b5u, "The SharePoint server answered with error %1: %2"},
    {0x801499a9u, "The SharePoint folder or item exists already."},
    {0x801499b3u, "The SharePoint list does not exist."},
    {0x80149990u, "The content types of the site could not be set up."},
    {0x80149991u, "The content types of the list could not be set up."},
    {0x80149992u, "The site columns could not be set up."},
    {0x80149993u, "A content type could not be created."},
    {0x80149994u, "A content type could not be applied to the list."},
    {0x80149995u, "The package folder could not be created."},
    {0x80149996u, "An item could not be deleted."},
    {0x80149997u, "The folder of an HTML set could not be created."},
    {0x80149998u, "A document could not be uploaded."},
    {0x80149999u, "A base64 text in the reply does not decode."},
    {0x8014999au, "The reply ends before the expected data."},
    {0x8014999bu, "The package location was not found in the list."},
    {0x8014999du, "The document library was not found."},
    {0x8014999fu, "The package folder was not found."},
    {0x8014998au, "No item was found at %2."},
    {0x801499a2u, "The document content in the reply is not valid."},
    {0x801499a5u, "The document content is not valid base64."},
    {0x801499b4u, "The item URL is not valid."},
    // queues
    {0x80149810u, "The messages could not be committed to the queue."},
    {0x8014981bu, "An expected message of the package is not on the queue."},
    {0x8014981cu, "A message of the package could not be read from the queue."},
    {0x8014981du, "A message of an unexpected type was found on the queue."},
    {0x00149868u, "Not every message of the package could be removed from the queue."},
    {0x001498b1u, "A package archive from the queue could not be opened."},
    // notes with insertions
    {0x14992fu, "The package could not be published to %2."},
    {0x149960u, "In archive mode the collection given (COLLECTION_URL or COLLECTION_FOLDER) holds the archive."},
    {0x149962u, "A viewer is not published with a package archive."},
};
qelhost::MessageRegistrar g_transportMessages{kTransportMessages};

}  // namespace
