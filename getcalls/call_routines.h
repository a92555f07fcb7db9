// The twelve call routines and the helpers they share.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "getcalls/call_frame.h"
#include "common/contract/retrieval_session.h"

int32_t retRetrievePackage(CallArguments* args);
int32_t retRetrieveFile(CallArguments* args);
int32_t retRetrieveDataSet(CallArguments* args);
int32_t retRetrieveHtml(CallArguments* args);
int32_t retRetrieveNested(CallArguments* args);
int32_t retRetrieveMddb(CallArguments* args);
int32_t retRetrieveDmdb(CallArguments* args);
int32_t retRetrieveFdb(CallArguments* args);
int32_t retRetrieveSqlView(CallArguments* args);
int32_t retRetrieveRef(CallArguments* args);
int32_t retRetrieveCatalog(CallArguments* args);
int32_t retRetrieveViewer(CallArguments* args);

// A name list split at its commas; each name without surrounding blanks.
// `refuseBlankNames`: a name that is empty after trimming is refused too.
StatusCode retSplitNameList(std::string_view list, bool refuseBlankNames, std::vector<std::string_view>& names);
// Checks that every name has its value argument (values start at `firstValueArg`).
StatusCode retCheckValueCount(CallArguments* args, size_t names, int firstValueArg);
// A name-list argument (character, checked by the caller): split into its names, rewritten
// first in environment 'x' (the names are then those of the rewritten text), and counted
// against the value arguments from `firstValueArg` on. `list` keeps the text the names point into.
StatusCode retNameListArgument(CallArguments* args, RetrievalSession* session, int listArg, int firstValueArg,
                               bool refuseBlankNames, std::string& list, std::vector<std::string_view>& names);

// Finds the entry of argument 1 (common steps 2 and 3 of the entry routines).
StatusCode retFindCallEntry(CallArguments* args, RetrievalSession** session, RetrievedPackage** package,
                            PackageEntry** entry);

// Parses a FILENAME:path or FILEREF:name target.
StatusCode retParseTarget(std::string_view text, int32_t* kind, std::string_view* rest);

