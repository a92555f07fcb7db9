// The binary form of a data set as a reader sees it: the descriptor message, the records of the
// variables, index and constraint sections, and the conversion programs of each message kind.
// Every reader checks its counts against the body; texts point into the body.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>
#include "msgformat/queue_format.h"

namespace qmsg {

// Entry versions that change the layout.
constexpr int32_t kDataSetVersionMessages = 30;   // constraints carry a message text
constexpr int32_t kDataSetVersionWide = 32;       // 64-bit observation counts
constexpr int32_t kDataSetVersionFlags = 33;      // variable records carry a flags word

// Section tags.
constexpr int32_t kTagVariables = 2;
constexpr int32_t kTagObservations = 3;
constexpr int32_t kTagIndexes = 4;
constexpr int32_t kTagConstraints = 5;

struct DataSetHead {
    std::string_view name, label;
    std::string_view typeText, compression, sortText;   // without trailing blanks
    const char* headerValue = nullptr;                  // 8 bytes
    int64_t observations = 0;
    int32_t variables = 0, observationLength = 0, rowLength = 0;
    uint8_t mode = 0;                                   // 'R' or 'E'
    int32_t word = 0;
    int32_t pairs[3][2] = {};
    int32_t keyCount = 0;
    int16_t sortWord = 0;
    int32_t indexFlag = 0, constraintFlag = 0;
};
// false (with formatOk telling an image format other than 1 apart) when the body is short or a
// count is impossible.
bool readDataSetHead(std::span<const uint8_t> body, int32_t version, DataSetHead& out, bool& formatOk);

struct VariableRecord {
    std::string_view name, format, informat, label;
    uint8_t type = 0, sortPosition = 0;
    int32_t length = 0;
    int16_t formatWidth = 0, formatDecimals = 0, informatWidth = 0, informatDecimals = 0;
    int64_t flags = 0;
};
// One whole record; false when it runs past the body or is not a valid variable.
bool readVariableRecord(BodyReader& r, int32_t version, VariableRecord& out);

struct IndexRecord {
    int16_t word = 0, flags = 0;
    std::string_view name;
    std::vector<std::string_view> variables;
};
bool readIndexRecord(BodyReader& r, IndexRecord& out);

struct ConstraintRecord {
    int32_t kind = 0;
    std::string_view name;
    int32_t rule1 = 0, rule2 = 0;
    std::string_view refName, refMember;
    const char* refLibrary = nullptr;                   // 8 bytes
    uint32_t refFlags = 0;
    std::vector<std::string_view> variables;
    std::string_view expression, message;
};
bool readConstraintRecord(BodyReader& r, int32_t version, ConstraintRecord& out);

// Conversion programs (0-terminated word lists). "first" is the message that opens a section
// (its tag and count are converted too).
std::vector<uint32_t> dataSetHeadProgram(int32_t version);
std::vector<uint32_t> variablesProgram(bool first, int32_t version);
// One word per variable: a double, or the character bytes (left as they are for a raw variable).
struct ObservationField {
    bool numeric;
    int32_t length;
    bool raw;
};
std::vector<uint32_t> observationsProgram(bool first, std::span<const ObservationField> fields);
std::vector<uint32_t> indexesProgram(bool first);
std::vector<uint32_t> constraintsProgram(bool first, int32_t version);

}  // namespace qmsg
