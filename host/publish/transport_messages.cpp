// Texts of the statuses and notes of the network publishing and retrieval transports (message
// set 659, with the transports' own insertions: a text insertion is its length, then its bytes).
#include "host/core/host.h"

namespace {

// Pairs each status code of the network publishing and retrieval transports with the text shown
// for it, and hands the whole table to the host's message system while the program's static
// objects are set up, so no transport has to call anything here. A code is the key, not its
// wording: 0x801499b8 and 0x80149964 carry the same sentence under separate codes. Placeholder
// numbers follow the order of the insertions passed: "%2 conflicts with the option %4" fits two
// texts whose lengths take %1 and %3, while 0x80149a40 uses %1, %2 and %3 directly. Renumber a
// text only together with the code that issues it.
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
    {0x80bfc82cu, "The wait for an HTTP exchange could not sleep."},
    {0x803fc1fcu, "The HTTP exchange timed out."},
    {0x80bfc82du, "The wait for an HTTP exchange failed."},
    // name/value lists
    {0x807fc001u, "A name/value list has a single quote that is not closed."},
    {0x807fc004u, "A name in a name/value list has no value after its '='."},
    {0x807fc005u, "A name/value list closes a group that was not opened."},
    {0x807fc006u, "A name/value list has a comma where a value is expected."},
    {0x807fc007u, "A name/value list has a group inside a group."},
    {0x807fc008u, "A name/value list has an empty group."},
    {0x807fc009u, "A name/value list has a value without a name."},
    // options and locations
    {0x80149848u, "An option without a name was given."},
    {0x801499adu, "The option %2 needs a value."},
    {0x801499aeu, "The value of the option %2 is not valid."},
    {0x801499a1u, "The option %2 conflicts with the option %4 given before."},
    {0xc014989eu, "The option value could not be used."},
    {0x80149869u, "A viewer option must be FILENAME: or FILEREF: followed by a path or a fileref."},
    {0x88149988u, "The limit %1 of the location is too large; it must be below %2 million."},
    {0x0014995cu, "The location has no items; the destination takes its options alone."},
    {0x8014992eu, "The location kind must be COLLECTION or PARENT."},
    {0x80149937u, "A COLLECTION location needs a path."},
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
    {0x801499b6u, "The value of the option %2 holds the character '%4', which a list or folder name cannot hold."},
    {0x8014998fu, "COLLECTION_FOLDER and PARENT_FOLDER cannot both be given."},
    {0x801499a0u, "No COLLECTION_FOLDER or PARENT_FOLDER was given."},
    {0x8014999eu, "No document library (LIST_NAME) was given."},
    {0x801499b8u, "A package archive cannot be published with IF_EXISTS=UPDATE or UPDATEANY."},
    {0x80149961u, "The package exists already and IF_EXISTS=NOREPLACE was given."},
    // WebDAV
    {0x8014997eu, "The name of the collection is not valid."},
    {0x80149984u, "The path of the collection is not valid."},
    {0xc0149985u, "The property %2 could not be written."},
    {0x801499b9u, "The server did not store every property: %2."},
    {0x80149964u, "A package archive cannot be published with IF_EXISTS=UPDATE or UPDATEANY."},
    {0x80149981u, "No more reference names are left in the collection %2."},
    {0x80149982u, "%2 holds no package properties."},   // %1 is the length of the URL %2
    {0x00149983u, "The encoding %2 is not known; the text is read without conversion."},
    {0x001498b5u, "%1 could not be removed; it is left on the server and does not read as a package."},
    {0x80149898u, "%3 is not a package collection."},
    {0xc0149974u, "The creation date-time of the package is not valid."},
    {0xc014985cu, "The expiration date-time of the package is not valid."},
    {0x80149895u, "The property name prefix qel is reserved."},
    // names of entries in a folder of a server (every transport that writes folders)
    {0x80149a40u, "The entries %1 and %2 would both be stored as %3: give one of them another name "
                  "(for a file, its destination file name: --dest-name of qelhost publish)."},
    {0x80149a43u, "The URL %1 cannot be used: %2."},
    {0x80149a8cu, "%1 is a package (or a part of one): a publish never writes inside one of our packages, which "
                  "would then no longer read as it was; only a publish of that package itself replaces or updates "
                  "it. Give a place outside it; nothing was changed."},
    {0x80149a8du, "The name %1 cannot be stored in a SharePoint list: %2. Give the entry another name; nothing "
                  "was sent."},
    {0x80149a90u, "The data set options of %1 (%2) cannot be carried to a SharePoint list in collection mode: "
                  "a data set goes there as the host's transport file of the whole data set, which applies no "
                  "options. Publish it as CSV or in archive mode, or leave the options out; nothing was sent."},
    {0x80149a42u, "%1 exists and is not a package published here (it carries no package properties): "
                  "it is left as it is."},
    {0x80149a50u, "%1 is incomplete or still being written: %2."},
    {0x80149a51u, "%1 is locked by another writer (%2); nothing was changed."},
    {0x80149a52u, "%1 was written by another publisher while this one ran; it is left as that one wrote it."},
    {0x80149a53u, "The new package could not be moved to %1, nor the package that was there moved back: "
                  "that one is at %2, the new one at %3."},
    {0x00149a54u, "The replaced package could not be removed from %1; it is left on the server."},
    {0x00149a55u, "The lock on %1 could not be released; the server ends it when its time runs out, and a later "
                  "publish to it from this machine, or after that time, removes it."},
    // the staged swap (WebDAV and SharePoint)
    {0x80149a60u, "What became of the publish to %1 is not known: the server's answer was lost and what it holds "
                  "could not be read back; the package that was there and the new one are among %2."},
    {0x80149a61u, "The publish to %1 was stopped by a signal; what it had begun is undone."},
    {0x80149a6cu, "The publish to the queue %1 was stopped by a signal; what it had put there could not be taken "
                  "off: when no publish or removal of it is under way, qelhost queue clean removes it."},
    {0x00149a62u, "NOTE: A replace of %1 had been interrupted; the package that was there is back there (from %2)."},
    {0x00149a63u, "A package that an interrupted replace of %2 moved aside is left at %1: %2 holds a later package, "
                  "so it is not removed."},
    {0x80149a64u, "%1 is being replaced by another writer right now (%2); nothing was changed. Try again once it "
                  "is done."},
    {0x80149a65u, "%1 holds no package: %3 of it was interrupted, and the package that was there is at %2; "
                  "the next publish to %1 puts it back."},
    {0x80149a66u, "%1 is not updated: it was left incomplete by the writer %2. Publish it without IF_EXISTS to "
                  "replace it, or remove it."},
    {0x80149a67u, "%1 is being written by another writer (%2) right now; nothing was changed."},
    {0x00149a68u, "NOTE: The writer that holds the lock may have stopped: the lock then lasts until its time runs out; "
                  "a publish from the machine it ran on, or one after its lease ran out, removes it."},
    {0x00149a7fu, "NOTE: The server refused to list %1 (HTTP %2), where a stopped writer's records of the lock on %3 "
                  "would be: the lock is not taken away, and lasts until its time runs out."},
    {0x80149a69u, "%1 holds no package and nothing was written to it: a replace or an update of it was interrupted, and the package "
                  "that was there, at %2, could not be moved back. Everything is left where it is; publish to %1 again "
                  "to put it back, or move %2 to %1."},
    {0x80149a6au, "The server refused to renew this publish's hold on %1 (%2): another writer may be at work there, so "
                  "this publish stopped at once, removed what it had written and left the rest as it was."},
    {0x00149a6bu, "The lease on %1 ends %2 seconds from now, later than any lease can (a clock far ahead, or a damaged "
                  "record): it is taken as ended."},
    {0x80149a41u, "The name \"%1\" cannot be the name of a resource: it must not be empty, \".\" or \"..\", "
                  "nor hold '/', '\\' or control characters, nor be longer than 255 bytes."},
    {0x00149820u, "An entry without a type was skipped."},
    {0x00149a8eu, "The package's rendered viewer %1 is no entry of the package and was left out."},
    // SharePoint
    {0x001499a7u, "NOTE: The package could not be published to %2; the next destination follows."},
    {0xc01499a8u, "The package could not be published to any destination."},
    {0x801498aeu, "The data set could not be written as CSV."},
    {0x801499a3u, "The transport file could not be written."},
    {0x801499b5u, "The SharePoint server answered with error %1: %2"},
    {0x801499a9u, "The list refused the folder %2 (%3: %4); a list whose content types are not set up answers so: publish once with INITIALIZE_SITE."},
    {0x801499b3u, "The parent folder of %2 does not exist in the list (%3: %4)."},
    {0x80149990u, "The content types of the site could not be read: %1 %2"},
    {0x80149991u, "The content types of the list could not be read: %1 %2"},
    {0x80149992u, "The site columns could not be set up: %1 %2"},
    {0x80149993u, "The content type %1 could not be created: %2 %3"},
    {0x80149994u, "The content type %1 could not be applied to the list: %2 %3"},
    {0x80149995u, "The package folder %2 could not be created: %3 %4"},
    {0x80149996u, "The item %1 could not be deleted: %2 %3"},
    {0x80149997u, "The folder of the HTML set %2 could not be created: %3 %4"},
    {0x80149998u, "The document %2 could not be uploaded: %3 %4"},
    {0x80149999u, "A base64 text in the reply does not decode."},
    {0x8014999au, "The reply ends before the expected data."},
    {0x8014999bu, "The package location was not found in the list."},
    {0x8014999du, "No document library (LIST_NAME) was given."},
    {0x8014999fu, "No package folder (COLLECTION_FOLDER) was given."},
    {0x8014998au, "No item was found at %2."},
    {0x801499a2u, "The document content in the reply is not valid."},
    {0x801499a5u, "The document content is not valid base64."},
    {0x801499b4u, "The item URL is not valid."},
    {0x80149a58u, "%1 was changed by another publisher while this publish ran (%2: %3)."},
    {0x80149a8fu, "%1 was changed by another publisher while this publish ran: %2."},
    {0x80149a59u, "The item %1 could not be changed: %2 %3"},
    {0x80149a7eu, "The item %1 was not renamed: %2."},
    {0x80149a7du, "The server does not offer the %1 method of its %2 service, which %3 needs (it answered: %4); nothing was changed."},
    {0x00149a7au, "NOTE: The server did not say which web %1 lies in (Webs WebUrlFromPageUrl); its site, list "
                  "and folder are taken from the URL as written."},
    {0x80149a7bu, "The folder %1 does not exist in the list: archive mode stores the archive in a folder that is "
                  "there and makes none; nothing was changed."},
    {0x80149a7cu, "%1 is a package (or a part of one): archive mode never stores an archive inside one, which "
                  "would then no longer read as it was. Give a folder that is not a package; nothing was changed."},
    {0x80149a5au, "The package %1 is now partly updated: it reads as incomplete, and no update is made to it, "
                  "until a publish without IF_EXISTS replaces it. The update stopped at: %2"},
    {0x00149a5bu, "%1 could not be removed and is left behind (%2 %3)."},
    {0x00149a5cu, "The previous package could not be put back in place and is left at %1 (%2 %3)."},
    {0x80149a5eu, "The package at %1 is incomplete or still being written: %2."},
    {0x80149a5fu, "The document %1 is incomplete or still being written: %2; retrieve the package again."},
    // queues
    {0x00149868u,
     "The package was taken from the queue, but not every message of it could be removed; when no removal of it is "
     "under way, qelhost queue clean removes the rest."},
    {0x001498b1u, "A package archive from the queue could not be opened."},
    // notes with insertions
    {0x14992fu, "The package could not be published to %2."},
    {0x149960u, "In archive mode the collection given (COLLECTION_URL or COLLECTION_FOLDER) holds the archive."},
    {0x149962u, "A viewer is not published with a package archive."},
    {0x1499aau, "NOTE: The site columns and content types of the site and of the list are set up already."},
    {0x1499abu, "NOTE: The missing site columns and content types were created and applied to the list."},
    {0x1499acu, "NOTE: The content types of the site were applied to the list."},
};
// Constructing this object is what registers the table; nothing in this file refers to it by name,
// so it looks unused but must stay. It stands below the table because namespace-scope objects of
// one source file are initialized in the order of their definitions, which makes the entries ready
// when the constructor receives them. Order against other source files is not fixed, so a static
// initializer elsewhere cannot count on these texts being registered yet. The table has static
// storage duration, so a pointer to it stays valid after the constructor returns. If this file is
// linked from a static library, the linker takes it in only when something needs its object file.
qelhost::MessageRegistrar g_transportMessages{kTransportMessages};

}  // namespace
