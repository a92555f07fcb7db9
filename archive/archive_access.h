// The archive access library: the session block, options, opening an archive at a location,
// finishing and discarding it, the session resource tracker and encoded passwords.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include "archive/archive_state.h"
#include "common/plain_text.h"

struct HostFile;         // an open host file (data services)
struct FileOptionList;   // a host fileref option list

// ---- Per-session block ("__PUB_ARCHIV") ----
// Stores the session's block through out; the first caller in a session creates it.
StatusCode arcGetShared(HostSession* session, ArchiveShared** out);

// ---- Options ----
// publish: kArcOptionsPublish (zipput) or kArcOptionsRetrieve (zipget). Names compare without
// case at their exact length; an empty value leaves the option unset.
StatusCode arcSetOption(ArchiveState* state, uint8_t publish, const char* name, int32_t nameLength,
                        const char* value, int32_t valueLength);

// ---- State texts and freeing ----
// Replaces *text by a NUL-terminated copy (password: wiped when freed). Length 0 leaves it unset.
StatusCode arcSetText(HostAllocator* allocator, ArcText* text, const char* value, int32_t length,
                      bool password = false);
// Frees the text (a password is wiped first) and clears the field.
void arcFreeText(HostAllocator* allocator, ArcText* text, bool password = false);
// Releases everything the state owns: texts, URIs, the metadata location, login arrays, an
// archive still open (discarded when being written) and a fileref the library assigned.
void arcFreeStateContents(ArchiveState* state);
// arcFreeStateContents, then the state itself. Null does nothing.
void arcFreeState(ArchiveState* state);

// ---- Opening ----
// Turns the state's location into a local archive file and opens it with the engine
// (created in mode 1, read in mode 2, only located in mode 3).
StatusCode arcOpen(ArchiveState* state, void* publishRequest);
// The local kinds, also used by the metadata-server locations.
StatusCode arcCreateTempArchive(ArchiveState* state);
StatusCode arcOpenPathLocation(ArchiveState* state);
StatusCode arcOpenFileUri(ArchiveState* state);
// Makes sure a fileref names a package file and opens it (read flag 1: for reading).
// fileref: 8 bytes in/out; blank or NUL first byte: one is generated and assigned.
StatusCode arcOpenTempPackageFile(char* fileref, HostFile** file, HostSession* session, const char* path,
                                  int32_t pathLength, int32_t temporary, int32_t read);
// Turns an option text ("TEMPFILE") into a host fileref option list, freed with
// vxFileOptionsFree; an empty text gives no list and 0.
StatusCode arcParseFileOptions(HostSession* session, const char* text, int32_t length, FileOptionList** options);

// ---- Finishing ----
// Last step of an operation, after the transport closed its archive: completes a remote
// location; in delete mode removes the archive at its location.
StatusCode arcFinish(ArchiveState* state, void* publishRequest);
// The local delete (delete mode only; 0 otherwise), after closing an archive still open.
StatusCode arcDiscardLocal(ArchiveState* state, const char* path, int32_t length);
// The clean-up of a failed publish: keeps the mode as the mode before clean-up, switches to
// delete mode, abandons an archive still being written and removes only what this publish
// created (an archive that was at the path before stays untouched). Returns arcFinish's status.
StatusCode arcDiscard(ArchiveState* state, void* publishRequest);

// ---- Session resource tracker ("__TRAQ_GCB") ----
constexpr char kTrackerName[] = "__TRAQ_GCB";   // 10 characters
// Tracks a host object whose third table slot releases it; handle > 0.
StatusCode arcTrackResource(void* object, const char* owner8, int32_t* handle);
// Tracks an object with its own release routine (a MemPool: its destroy slot).
StatusCode arcTrackObject(void* object, void (*release)(void* object), const char* owner8, int32_t* handle);
// Releases one tracked object. owner8: 8 blanks match any owner and receive the real one;
// another owner must match (TRAQ_E_OWNER_MISMATCH, the real owner as message argument).
StatusCode arcReleaseResource(int32_t handle, char* owner8);
// The session-end routine: releases every tracked object in the order it was tracked.
void arcTrackerSessionEnd(void* session);

// ---- Encoded passwords ----
// Decodes in place through the host's password decoder (group 507). The buffer holds at least
// *length + 1 bytes; a plain value stays as it is. A decoded value longer than the stored one
// does not fit and gives VX_E_PASSWORD_DECODE, leaving the value unchanged.
StatusCode arcDecodePassword(char* text, int32_t* length);
// The same for a state text; the buffer grows when the decoded value is longer.
StatusCode arcDecodePasswordText(HostAllocator* allocator, ArcText* text);
// Hands use() the password decoded (a plain value as given); the work copy is wiped after.
template <class Use>
StatusCode arcWithDecodedPassword(std::string_view given, Use use) {
    std::string plain(given);
    int32_t length = static_cast<int32_t>(plain.size());
    StatusCode st = arcDecodePassword(plain.data(), &length);
    if (st == 0) st = use(std::string_view(plain.data(), static_cast<size_t>(length)));
    pubWipe(plain);
    return st;
}

// ---- Small helpers shared with the transports ----
// ASCII case-insensitive equality of two counted texts.
bool arcEqualNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength);
// The journal's failure status: its last status when the stamp is right, else VX_E_BAD_OBJECT;
// a last status of 0 becomes VX_E_NOMEM.
StatusCode arcJournalFailure(Journal* journal);
