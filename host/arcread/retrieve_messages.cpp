// Message texts of the archive retrieval transport (set 659).
#include "host/core/host.h"

namespace {

// Supplies the wording for status codes of message set 659. Code that raises a status passes only
// the number and its insertions, and the registrar below the table makes the texts known to the
// host. A code is the set number shifted left by 11 bits plus the message number: 659 shifted
// gives 0x149800, so message 84 is 0x00149854 and 0x00149fd0 would be message 2000. The top bit is
// set for the ERROR texts and clear for NOTE and WARNING, so the text alone tells those two apart.
// Insertions go by position, up to %4.
const qelhost::MessageText kTexts[] = {
    {0x00149800u | 84, "NOTE: The file was written to %1."},
    {0x00149800u | 101, "NOTE: The CSV separator stored with the entry is used; the CSV_SEPARATOR option is ignored."},
    {0x00149800u | 102, "NOTE: The CSV flags stored with the entry are used; NO_VARIABLES and NO_LABELS are ignored."},
    {0x00149800u | 138, "NOTE: Index %1 was not created: one of its variables is not in the data set."},
    {0x00149800u | 442, "NOTE: %1 Integrity constraints of %2 wait for the package to be closed."},
    {0x00149800u | 443, "NOTE: %1 Integrity constraints and attributes of %2 wait for the package to be closed."},
    {0x00149800u | 444, "NOTE: The integrity constraints of %1 were added when the package was closed."},
    {0x00149800u | 445, "NOTE: The integrity constraints and attributes of %1 were added when the package was closed."},
    {0x80149814u, "ERROR: The entry does not hold a data set image."},
    {0x80149815u, "ERROR: The entry does not hold a catalog image."},
    {0x80149824u, "ERROR: The data set cannot be created with the attributes its image asks for."},
    {0x80149825u, "ERROR: The data set cannot be created compressed as its image asks."},
    {0x00149826u, "WARNING: Some creation attributes of the data set image were not kept."},
    {0x00149827u, "WARNING: A creation attribute of the data set image was not kept."},
    {0x00149828u, "WARNING: A creation attribute of the data set image was not kept."},
    {0x80149829u, "ERROR: The data set image has a version or section this reader does not know."},
    {0x8014983au, "ERROR: The entry was stored in a newer version than this reader knows."},
    {0x80149844u, "ERROR: The catalog could not be rebuilt from its transport records."},
    {0x00149852u, "WARNING: The package information could not be read from the archive."},
    {0x80149853u, "ERROR: A nested package cannot be deleted on its own."},
    {0x8014988bu, "ERROR: The package has a format version this reader does not know."},
    {0x801498b0u, "ERROR: The package information of the archive is damaged."},
    {0x80149fc0u, "ERROR: The stored name %1 cannot be written: %2."},
    {0x80149fc1u, "ERROR: A length or count in the stored image does not fit the member; the image is damaged."},
    {0x80149fc2u, "ERROR: The properties of archive member %1 are not valid for its entry."},
    {0x80149fc3u, "ERROR: The name is longer than 32 characters."},
    {0x80149fc4u, "ERROR: The catalog image ends inside a record."},
    {0x80149fc5u, "ERROR: The HTML piece asked for is not in the set."},
    {0x80149fd0u, "ERROR: The archive holds a reference to a package, not the package: retrieve it from %1."},
    {0x00149fd2u, "NOTE: Integrity constraint %1 is of a kind (%2) this reader does not know; it was not created."},
    {0x80149fd3u, "ERROR: The name of archive member %1 is not valid UTF-8 at byte %2; the member was left out."},
    {0x00149fd4u, "WARNING: The server named %1 as a member of the collection, but it lies outside it; it was left out."},
    {0x80149fd5u, "ERROR: Archive member %1 is a reference that names nothing (it holds no line); it was left out."},
    {0x80149fd6u, "ERROR: The HTML set of archive member %1 lists %2 %3 pieces but holds %4; it was left out."},
    {0x00149fd7u, "WARNING: Archive member %1 has the entry type \"%2\", which this reader does not know."},
    {0x80149fd8u, "ERROR: The properties of archive member %1 cannot be read: %2 It was left out."},
    {0x80149fd9u, "ERROR: Variable %1 of the data set image has length %2; a character variable has 1 to 32767 bytes, a numeric one 2 to 8."},
    {0x00149fdau, "NOTE: The archive %1 has no PackageMetaData member: it is read as a zip of files, each member that has no properties delivered as it is stored, byte for byte."},
    {0x00149fdbu, "NOTE: The archive %1 holds no members: the package has no entries."},
    {0x00149fdcu, "NOTE: Archive member %1 carries a comment that is not a package property text (%2 such members in the package): each is read as a plain file, byte for byte, and its comment is not kept."},
    {0x00149fd1u, "WARNING: Archive members that could not be read as entries were left out of the package."},
};
// The constructor does the registration while static objects are initialized, so no other code has
// to name this object. It must stay below the table, because objects of one source file are
// initialized in the order of their definition. If this file is linked from a static library,
// something must still pull in its object file, or the texts are absent at run time. Entries are
// not sorted by code: 0x00149fd1 stands last. When adding one, keep the top bit and the leading
// word in step, since vxStatusReturnCode looks at the bit and vxStatusTextGet strips the word.
qelhost::MessageRegistrar g_messages(kTexts);

}  // namespace
