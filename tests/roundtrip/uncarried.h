// What a transport and mode does not bring back of a publish flag: the one place the round
// trip knows it. Every flag not named here comes back as it went through every transport and
// mode; one named here is refused by publish before anything is sent, or comes back in the
// one way named.
#pragma once
#include <string_view>

namespace roundtrip {

enum class Mode { collection, archive, either };

enum class Loss {
    refused,      // publish exits 2 naming the flag and the transport; nothing is sent
    nestedName,   // a nested package comes back in a folder named by its entry id (entry-N), said in a note
    unsaid,       // taken, but the transport hands nothing back to show (the written line names the place)
    openFault,    // a fault of issue 81 not mended yet: the row is not run there (the test says so)
};

struct Uncarried {
    std::string_view transport;   // the --to word
    Mode mode;
    std::string_view flag;
    std::string_view after;       // the entry flags it modifies here, blank-separated; empty: any
    Loss loss;
    std::string_view why;
};

inline constexpr std::string_view kFileEntries = "--file --text-file --file-list";

inline constexpr Uncarried kUncarried[] = {
    // In collection mode a file is one message, resource or document named by its file name.
    {"QUEUE", Mode::collection, "--folder", kFileEntries, Loss::refused, "a file's message holds its name alone"},
    {"WEBDAV", Mode::collection, "--folder", kFileEntries, Loss::refused, "a file is a resource of the collection"},
    {"SHAREPOINT", Mode::collection, "--folder", kFileEntries, Loss::refused, "a file is a document of the folder"},
    {"QUEUE", Mode::collection, "--nested", {}, Loss::nestedName, "the header of a nested package holds no name"},
    {"QUEUE", Mode::either, "--return-location", {}, Loss::refused, "a queue hands back no place"},
    {"WEBDAV", Mode::collection, "--return-location", {}, Loss::unsaid, "the collection is the place given"},
    {"SHAREPOINT", Mode::collection, "--return-location", {}, Loss::unsaid, "the folder is the place given"},
    {"SHAREPOINT", Mode::collection, "--options", "--dataset", Loss::refused,
     "a data set's document is the host's transport file of the whole data set"},
};

// The entry flags that start an entry: a modifier belongs to the last one before it.
inline constexpr std::string_view kEntryFlags =
    "--file --file-list --text-file --csv --dataset --dataset-csv --mddb --dmdb --fdb --view --catalog --reference "
    "--viewer --text-viewer --html --nested";

inline bool listed(std::string_view words, std::string_view word) {
    for (size_t at = 0; at < words.size();) {
        size_t end = std::min(words.find(' ', at), words.size());
        if (words.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

// How a flag after the entry flag `entry` fares through a transport and mode; nullptr when it
// comes back as it went.
inline const Uncarried* uncarried(std::string_view transport, bool archiveMode, std::string_view flag,
                                  std::string_view entry) {
    for (const Uncarried& u : kUncarried)
        if (u.transport == transport && u.flag == flag && (u.after.empty() || listed(u.after, entry)) &&
            (u.mode == Mode::either || (u.mode == Mode::archive) == archiveMode))
            return &u;
    return nullptr;
}

}  // namespace roundtrip
