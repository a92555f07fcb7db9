// Types of the host data services: data representation (group 2), data sets (group 203),
// libraries and members (20), catalogs and bound handles (21), formats and numbers (22),
// dates (23), filerefs and files (24).
//
// Records the host fills or reads at fixed offsets are plain structs checked below; the
// objects the host hands out (data set, record map, member, file, cursor) are opaque or
// begin with their function slots.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/services/core_types.h"

struct HostSession;
struct HostTask;
struct HostScanner;       // option scanner (retrieve area)
struct FileOptionList;    // parsed fileref options (retrieve area)

// --- numeric values -------------------------------------------------------------------
// Numeric values are 8-byte doubles in host order. Missing values are NaNs whose byte at
// bits 40-47 holds the complement of the code: '.' 0x2E, '._' 0x5F... see missingValue().
constexpr uint8_t kMissingDot = 0x2e;          // ordinary missing value "."
constexpr uint8_t kMissingUnderscore = 0x2d;   // "._" (code 0x2D as the host keeps it)
// Letters: 'A'..'Z' (0x41..0x5A).
constexpr uint64_t missingBits(uint8_t code) {
    return 0xffff000000000000ull | (static_cast<uint64_t>(static_cast<uint8_t>(~code)) << 40);
}

// --- data set open block (vxDataSetOpen, vxDataSetApplyOptions) -----------------------------
constexpr int32_t kDataSetModeRead = 0x2000001;
constexpr int32_t kDataSetModeCreate = 0x2000002;
constexpr int32_t kDataSetModeUpdate = 0x2000003;   // append to an existing data set
constexpr uint32_t kDataSetFormR = 0x800000;        // createFlags: the 'R' form
constexpr uint32_t kDataSetFormE = 0x1000000;       // createFlags: the 'E' form

struct DataSetHandle;

struct DataSetOpenBlock {
    char library[8];            // +0x00 libref, blank-padded
    uint8_t reserved08[0x18];
    uint16_t nameLength;        // +0x20
    char name[32];              // +0x22 member name, blank-padded
    char memberType[8];         // +0x42 "DATA    " or blanks
    uint8_t reserved4a[6];
    int32_t mode;               // +0x50 kDataSetMode...
    int32_t reserved54;
    int64_t firstObservation;   // +0x58 first observation to read (0 or 1: the first)
    int64_t observationLimit;   // +0x60 -1: all
    int32_t one;                // +0x68 1
    uint8_t reserved6c[0x0c];
    uint32_t createFlags;       // +0x78 kDataSetFormR / kDataSetFormE
    uint8_t reserved7c[8];
    char typeText[8];           // +0x84
    char compression[8];        // +0x8c
    uint8_t reserved94[0x14];
    int32_t word;               // +0xa8
    uint8_t reservedac[8];
    int32_t pair1[2];           // +0xb4
    int32_t reservedbc;
    int32_t pair2[2];           // +0xc0
    int32_t reservedc8;
    int32_t pair3[2];           // +0xcc
    uint8_t reservedd4[0x0c];
    char text2[8];              // +0xe0
    uint16_t labelLength;       // +0xe8
    char label[256];            // +0xea
    uint8_t reserved1ea[0x46];
    HostSession* session;       // +0x230 may be null: the current session
    DataSetHandle* dataSet;     // +0x238 set by vxDataSetOpen
    int64_t observations;       // +0x240 for callers that keep the count here
    uint64_t optionsId;         // +0x248 host's: options applied to this block (0: none)
};
static_assert(offsetof(DataSetOpenBlock, nameLength) == 0x20 && offsetof(DataSetOpenBlock, name) == 0x22);
static_assert(offsetof(DataSetOpenBlock, memberType) == 0x42 && offsetof(DataSetOpenBlock, mode) == 0x50);
static_assert(offsetof(DataSetOpenBlock, firstObservation) == 0x58 &&
              offsetof(DataSetOpenBlock, observationLimit) == 0x60 && offsetof(DataSetOpenBlock, one) == 0x68);
static_assert(offsetof(DataSetOpenBlock, createFlags) == 0x78 && offsetof(DataSetOpenBlock, typeText) == 0x84 &&
              offsetof(DataSetOpenBlock, compression) == 0x8c && offsetof(DataSetOpenBlock, word) == 0xa8);
static_assert(offsetof(DataSetOpenBlock, pair1) == 0xb4 && offsetof(DataSetOpenBlock, pair2) == 0xc0 &&
              offsetof(DataSetOpenBlock, pair3) == 0xcc && offsetof(DataSetOpenBlock, text2) == 0xe0);
static_assert(offsetof(DataSetOpenBlock, labelLength) == 0xe8 && offsetof(DataSetOpenBlock, label) == 0xea);
static_assert(offsetof(DataSetOpenBlock, session) == 0x230 && offsetof(DataSetOpenBlock, dataSet) == 0x238 &&
              offsetof(DataSetOpenBlock, observations) == 0x240 && sizeof(DataSetOpenBlock) == 0x250);

// vxDataSetClose flags: a data set being created is dropped, an existing one kept.
constexpr int32_t kDataSetCloseDiscard = 0x100;
// vxMemberClose flags: a member being written is dropped (the member as it was stays); 8, the
// usual close, keeps what was written.
constexpr int32_t kMemberCloseDiscard = 0x100;

// vxDataSetApplyOptions kinds.
constexpr int32_t kOptionsForRead = 1;
constexpr int32_t kOptionsForCreate = 2;

// --- the open data set ----------------------------------------------------------------
// A handle begins with its own read routine. Sequential reading:
//     StatusCode s = ds->read(ds, kReadNext, kReadFlagSequential);
//     if (s != 0 || (ds->ioFlags & kIoFinishPending)) s = vxDataIoFinish(ds, s);
// ends with VX_S_END_OF_DATA (0x801) after the last observation.
constexpr int32_t kReadNext = 11;
constexpr uint32_t kReadFlagSequential = 0x40;
constexpr uint32_t kIoFinishPending = 0x2;

struct DataSetHandle {
    StatusCode (*read)(DataSetHandle* self, int32_t request, uint32_t flags);   // slot 0
    void* reserved1;                                                             // slot 1
    void* reserved2;                                                             // slot 2
    uint32_t ioFlags;          // +24 kIoFinishPending: the read asks for vxDataIoFinish
    int32_t variableCount;     // +28
    int64_t observation;       // +32 number of the current observation (0 before the first)
    const uint8_t* record;     // +40 the current observation: each variable at its offset and length
    int32_t recordLength;      // +48
    int32_t reserved52;
};
static_assert(offsetof(DataSetHandle, ioFlags) == 24 && offsetof(DataSetHandle, observation) == 32 &&
              offsetof(DataSetHandle, record) == 40 && offsetof(DataSetHandle, recordLength) == 48);

// Variable descriptor (vxVarInfoGet); owned by the handle, valid until it is closed.
constexpr uint8_t kVarNumeric = 1;
constexpr uint8_t kVarCharacter = 2;
constexpr uint32_t kVarFlagRaw = 0x800;   // character values are not transcoded

struct VariableDescriptor {
    int32_t number;              // +0x00 1-based
    uint8_t reserved04[8];
    int16_t formatWidth;         // +0x0c non-zero: the variable carries a format
    int16_t formatDecimals;      // +0x0e
    int16_t informatWidth;       // +0x10
    int16_t informatDecimals;    // +0x12
    uint8_t reserved14[8];
    uint32_t flags;              // +0x1c kVarFlagRaw
    int32_t offset;              // +0x20 offset of the value in the observation
    int32_t length;              // +0x24
    int32_t reserved28;
    int16_t nameLength;          // +0x2c
    int16_t labelLength;         // +0x2e
    uint8_t type;                // +0x30 kVarNumeric / kVarCharacter
    uint8_t sortPosition;        // +0x31 1-based key position, bit 0x80 descending, 0 none
    uint8_t reserved32[0x16];
    const char* name;            // +0x48
    const char* label;           // +0x50
    uint8_t reserved58[0x20];
    const char* formatName;      // +0x78 blank-padded field of formatNameLength bytes
    const char* informatName;    // +0x80
    int16_t formatNameLength;    // +0x88 non-zero: the variable carries a format
    int16_t informatNameLength;  // +0x8a
    uint8_t reserved8c[4];
};
static_assert(offsetof(VariableDescriptor, formatWidth) == 0x0c && offsetof(VariableDescriptor, informatDecimals) == 0x12);
static_assert(offsetof(VariableDescriptor, flags) == 0x1c && offsetof(VariableDescriptor, offset) == 0x20 &&
              offsetof(VariableDescriptor, length) == 0x24);
static_assert(offsetof(VariableDescriptor, nameLength) == 0x2c && offsetof(VariableDescriptor, labelLength) == 0x2e &&
              offsetof(VariableDescriptor, type) == 0x30 && offsetof(VariableDescriptor, sortPosition) == 0x31);
static_assert(offsetof(VariableDescriptor, name) == 0x48 && offsetof(VariableDescriptor, label) == 0x50);
static_assert(offsetof(VariableDescriptor, formatName) == 0x78 && offsetof(VariableDescriptor, informatName) == 0x80 &&
              offsetof(VariableDescriptor, formatNameLength) == 0x88 &&
              offsetof(VariableDescriptor, informatNameLength) == 0x8a && sizeof(VariableDescriptor) == 0x90);

// vxDataSetControl requests.
constexpr int32_t kControlPrepareVars = 70;   // (request, first variable number, count)

// vxDataSetAttr codes and the value each takes.
constexpr int32_t kAttrHeader = 1;            // out DataSetHeaderInfo
constexpr int32_t kAttrObservationCount = 2;  // out int64_t
constexpr int32_t kAttrSortCheckGet = 26;     // out int16_t
constexpr int32_t kAttrSortCheckSet = 27;     // in int16_t
constexpr int32_t kAttrSortInfo = 57;         // in SortInfo (set); vxDataSetAttr 58 reads it (out SortInfo, keys host-owned)
constexpr int32_t kAttrSortInfoGet = 58;
constexpr int32_t kAttrMemberName = 81;       // out DataSetMemberName
constexpr int32_t kAttrLogicalCount = 97;     // out int64_t: observations not deleted
constexpr int32_t kAttrAttributeTotal = 149;  // out int64_t: extended attribute items

struct DataSetEngineInfo {
    char engine[8];           // +0x00 "SQLITE  "
    uint8_t reserved08[0x0c];
    uint8_t capabilities;     // +0x14 bits 0x01, 0x02, 0x04 (the three pairs), 0x08 compression
    uint8_t reserved15[3];
};
static_assert(offsetof(DataSetEngineInfo, capabilities) == 0x14);

constexpr uint32_t kHeaderFlagR = 0x0800;
constexpr uint32_t kHeaderFlagRefuse = 0x1000;
constexpr uint32_t kHeaderFlagIndexed = 0x0044;   // both bits: the data set has indexes

struct DataSetHeaderInfo {
    char library[8];                 // +0x000
    int16_t nameLength;              // +0x008
    char name[32];                   // +0x00a
    uint8_t reserved2a[0x0e];
    int64_t observationCount;        // +0x038
    uint8_t reserved40[0x0c];
    int32_t word;                    // +0x04c
    uint8_t reserved50[0x20];
    int32_t variableCount;           // +0x070
    uint8_t reserved74[0x0c];
    char typeText[8];                // +0x080 "DATA    "
    int16_t labelLength;             // +0x088
    char label[256];                 // +0x08a
    uint8_t reserved18a[0x1e];
    const DataSetEngineInfo* engine; // +0x1a8
    char sortText[8];                // +0x1b0
    int16_t sortWord;                // +0x1b8
    int16_t reserved1ba;
    int32_t sortKeyCount;            // +0x1bc
    uint8_t reserved1c0[0x10];
    uint32_t flags;                  // +0x1d0 kHeaderFlag...
    int32_t triple1[3];              // +0x1d4
    int32_t triple2[3];              // +0x1e0
    int32_t triple3[3];              // +0x1ec
    uint8_t reserved1f8[0x24];
    char text3[8];                   // +0x21c
    uint8_t reserved224[0x2c];
    char compression[8];             // +0x250
    uint8_t reserved258[0x50];
};
static_assert(offsetof(DataSetHeaderInfo, observationCount) == 0x38 && offsetof(DataSetHeaderInfo, word) == 0x4c &&
              offsetof(DataSetHeaderInfo, variableCount) == 0x70 && offsetof(DataSetHeaderInfo, typeText) == 0x80);
static_assert(offsetof(DataSetHeaderInfo, labelLength) == 0x88 && offsetof(DataSetHeaderInfo, label) == 0x8a &&
              offsetof(DataSetHeaderInfo, engine) == 0x1a8 && offsetof(DataSetHeaderInfo, sortText) == 0x1b0);
static_assert(offsetof(DataSetHeaderInfo, sortWord) == 0x1b8 && offsetof(DataSetHeaderInfo, sortKeyCount) == 0x1bc &&
              offsetof(DataSetHeaderInfo, flags) == 0x1d0 && offsetof(DataSetHeaderInfo, triple1) == 0x1d4);
static_assert(offsetof(DataSetHeaderInfo, triple2) == 0x1e0 && offsetof(DataSetHeaderInfo, triple3) == 0x1ec &&
              offsetof(DataSetHeaderInfo, text3) == 0x21c && offsetof(DataSetHeaderInfo, compression) == 0x250 &&
              sizeof(DataSetHeaderInfo) == 680);

struct DataSetMemberName {
    uint16_t length;
    char name[32];
};
static_assert(sizeof(DataSetMemberName) == 34);

// vxDataSetInfoPairs: the three triples as the engine keeps them.
struct DataSetInfoPairs {
    int32_t triple[3][3];
};

// Sort information (vxDataSetAttr 57 sets it): keys are variable numbers, negative descending.
struct SortInfo {
    char text[8];
    int16_t word;
    int16_t reserved;
    int32_t keyCount;
    int32_t* keys;
};
static_assert(sizeof(SortInfo) == 24 && offsetof(SortInfo, keyCount) == 12 && offsetof(SortInfo, keys) == 16);

// --- record maps: writing observations ------------------------------------------------------
// A record map moves a caller's record (variables at their offsets) into the data set's
// output observation: vxRecordMapPut(map, record), then vxDataSetAppendObs(dataSet).
constexpr int32_t kRecordMapModeDefault = 2;
constexpr int32_t kRecordMapModeV6 = 256;   // VALIDVARNAME=V6 name rules
constexpr uint32_t kRecordMapHasTransfer = 0x2;

struct RecordMap {
    uint32_t flags;               // +0 kRecordMapHasTransfer: transfer below may be used
    int32_t variableCount;        // +4
    const void* record;           // +8 the record transfer reads
    StatusCode (*transfer)(RecordMap* self);   // +16
    DataSetHandle* dataSet;       // +24
};
static_assert(offsetof(RecordMap, record) == 8 && offsetof(RecordMap, transfer) == 16);

struct VariableDef {
    const char* name;             // +0  at most 32 bytes
    const char* label;            // +8  at most 256 bytes
    const char* formatName;       // +16 e.g. "BEST", "$", "DATE" (blank padding allowed)
    const char* informatName;     // +24
    int16_t nameLength;           // +32
    int16_t labelLength;          // +34
    int16_t formatNameLength;     // +36
    int16_t informatNameLength;   // +38
    uint8_t type;                 // +40 kVarNumeric / kVarCharacter
    uint8_t reserved41[3];
    int32_t length;               // +44
    int16_t formatWidth;          // +48
    int16_t formatDecimals;       // +50
    int16_t informatWidth;        // +52
    int16_t informatDecimals;     // +54
    uint32_t flags;               // +56 kVarFlagRaw
    int32_t reserved60;
};
static_assert(sizeof(VariableDef) == 64 && offsetof(VariableDef, type) == 40 && offsetof(VariableDef, length) == 44 &&
              offsetof(VariableDef, formatWidth) == 48 && offsetof(VariableDef, flags) == 56);

// --- indexes ------------------------------------------------------------------------------
constexpr int16_t kIndexUnique = 0x01;
constexpr int16_t kIndexNoMissing = 0x02;
constexpr int16_t kIndexUsable = 0x10;   // the host lists usable indexes with this flag

struct IndexDef {
    const char* name;
    int16_t nameLength;
    int16_t word;            // the index word the image carries (IndexInfo.word)
    int16_t flags;           // kIndex...
    int16_t reserved;
    int32_t variableCount;
    int32_t reserved2;
    const int32_t* variables;
};
static_assert(sizeof(IndexDef) == 32 && offsetof(IndexDef, variables) == 24);

struct IndexVarSlot {
    int32_t number;
    int32_t reserved;
};
// One index of vxDataSetListIndexes, chained through next; host-owned until the close.
struct IndexDesc {
    IndexDesc* next;             // +0x00
    uint8_t reserved08[4];
    char name[32];               // +0x0c blank-padded
    int16_t nameLength;          // +0x2c
    int16_t reserved2e;
    int16_t flags;               // +0x30 kIndex...
    uint8_t reserved32[6];
    int32_t variableCount;       // +0x38
    uint8_t reserved3c[0x1c];
    IndexVarSlot variables[1];   // +0x58 variableCount entries
};
static_assert(offsetof(IndexDesc, name) == 0x0c && offsetof(IndexDesc, nameLength) == 0x2c &&
              offsetof(IndexDesc, flags) == 0x30 && offsetof(IndexDesc, variableCount) == 0x38 &&
              offsetof(IndexDesc, variables) == 0x58);

struct IndexInfo {
    uint8_t reserved[10];
    int16_t word;                // +0x0a
    int32_t reserved2;
};
static_assert(sizeof(IndexInfo) == 16 && offsetof(IndexInfo, word) == 0x0a);

// --- integrity constraints (vxDataSetRequest) --------------------------------------------
constexpr int32_t kConstraintNotNull = 1;
constexpr int32_t kConstraintCheck = 2;
constexpr int32_t kConstraintUnique = 4;
constexpr int32_t kConstraintPrimaryKey = 8;
constexpr int32_t kConstraintForeignKey = 16;

constexpr int32_t kRequestAddConstraint = 4;   // define the constraint of the request
constexpr int32_t kRequestLinkReference = 8;   // foreign key: attach to the referenced data set
constexpr int32_t kRequestListConstraints = 16;

constexpr uint32_t kReferenceSameLibrary = 0x20;   // refFlags: the reference is in the data set's library

struct ExprNode;

// The request record; the listing (operation 16) fills the caller's record with the first
// constraint and chains host-owned records for the others through next.
struct DataSetRequest {
    int32_t kind;                // +0x00 kConstraint...
    int32_t operation;           // +0x04
    DataSetHandle* dataSet;      // +0x08
    uint8_t reserved10[8];
    const char* name;            // +0x18 constraint name
    int16_t nameLength;          // +0x20
    uint8_t reserved22[6];
    void* variables;             // +0x28 check: ExprNode*; others: const int32_t* variable numbers
    int32_t variableCount;       // +0x30
    int32_t rule1;               // +0x34 foreign key: update rule
    int32_t rule2;               // +0x38 foreign key: delete rule
    int32_t reserved3c;
    char refLibrary[8];          // +0x40 foreign key: library of the referenced data set
    char refMemberType[8];       // +0x48 "DATA    "
    uint8_t reserved50[0x10];
    int16_t refMemberLength;     // +0x60
    char refMember[32];          // +0x62
    uint8_t reserved82[0x0e];
    const char* refName;         // +0x90 foreign key: name of the referenced key
    uint8_t reserved98[0x18];
    int32_t refNameLength;       // +0xb0
    int32_t reservedb4;
    DataSetRequest* next;        // +0xb8
    uint8_t reservedc0[0x38];
    uint32_t refFlags;           // +0xf8 kReferenceSameLibrary
    int32_t reservedfc;
    const char* message;         // +0x100 message text shown when the constraint is broken
    int32_t messageLength;       // +0x108
    int32_t reserved10c;
};
static_assert(offsetof(DataSetRequest, name) == 0x18 && offsetof(DataSetRequest, nameLength) == 0x20 &&
              offsetof(DataSetRequest, variables) == 0x28 && offsetof(DataSetRequest, variableCount) == 0x30);
static_assert(offsetof(DataSetRequest, rule1) == 0x34 && offsetof(DataSetRequest, rule2) == 0x38 &&
              offsetof(DataSetRequest, refLibrary) == 0x40 && offsetof(DataSetRequest, refMemberLength) == 0x60 &&
              offsetof(DataSetRequest, refMember) == 0x62);
static_assert(offsetof(DataSetRequest, refName) == 0x90 && offsetof(DataSetRequest, refNameLength) == 0xb0 &&
              offsetof(DataSetRequest, next) == 0xb8 && offsetof(DataSetRequest, refFlags) == 0xf8 &&
              offsetof(DataSetRequest, message) == 0x100 && offsetof(DataSetRequest, messageLength) == 0x108 &&
              sizeof(DataSetRequest) == 0x110);
using ConstraintRecord = DataSetRequest;

// Check-constraint expression trees. Kinds below 36 are leaves; 36 and above inner nodes
// whose first 15 children are inline and the rest reached through vxExprChildGet.
constexpr int16_t kExprVariable = 1;    // number: the variable number
constexpr int16_t kExprNumber = 2;      // value
constexpr int16_t kExprText = 3;        // text, textLength
constexpr int16_t kExprMissing = 4;     // a missing value literal; value holds its bits
constexpr int16_t kExprOperator = 36;   // op: one of the kExprOp... codes below
constexpr int16_t kExprInList = 37;     // child 0 IN (children 1..)

constexpr int16_t kExprOpAnd = 1, kExprOpOr = 2, kExprOpNot = 3, kExprOpEq = 4, kExprOpNe = 5,
                  kExprOpLt = 6, kExprOpLe = 7, kExprOpGt = 8, kExprOpGe = 9, kExprOpAdd = 10,
                  kExprOpSub = 11, kExprOpMul = 12, kExprOpDiv = 13, kExprOpNeg = 14;

constexpr int32_t kExprInlineChildren = 15;
struct ExprNode {
    int16_t kind;                 // +0
    int16_t op;                   // +2
    int32_t number;               // +4 variable number (kExprVariable)
    int32_t nameLength;           // +8 scratch for writers: the variable's name length
    int32_t childCount;           // +12
    double value;                 // +16
    const char* text;             // +24
    int32_t textLength;           // +32
    int32_t reserved36;
    ExprNode* children[kExprInlineChildren];   // +40
    void* more;                   // +160 host's: the children past the 15th
};
static_assert(offsetof(ExprNode, number) == 4 && offsetof(ExprNode, childCount) == 12 &&
              offsetof(ExprNode, children) == 40 && sizeof(ExprNode) == 168);

// vxExprSerialize output: a chain of pieces from the caller's allocator; free each piece
// with the size sizeof(ExprPiece) + length. The first 4 bytes of the first piece are the
// total length, big-endian; the stored form is everything after them.
struct ExprPiece {
    ExprPiece* next;
    int32_t length;
    int32_t reserved;
    // `length` bytes follow
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(ExprPiece) == 16);

// --- extended attributes --------------------------------------------------------------------
struct AttrCursor;   // opaque
constexpr uint32_t kAttrPassDataSet = 0x8000000;    // first pass: attributes of the data set
constexpr uint32_t kAttrPassVariable = 0x4000000;   // second pass: attributes of variables (owner = variable)
constexpr uint32_t kAttrNumeric = 0x2000000;        // value is an 8-byte double

struct AttrItem {
    const char* name;
    int32_t nameLength;
    int32_t reserved0c;
    const char* owner;
    int32_t ownerLength;
    int32_t reserved1c;
    const char* value;            // text, or 8 bytes of a double with kAttrNumeric
    int32_t valueLength;
    uint32_t flags;               // kAttrPass... | kAttrNumeric | the caller's bits
};
static_assert(sizeof(AttrItem) == 48 && offsetof(AttrItem, owner) == 16 && offsetof(AttrItem, value) == 32 &&
              offsetof(AttrItem, flags) == 44);

// --- library members ------------------------------------------------------------------------
struct HostMember;   // opaque
constexpr int32_t kMemberAccessRead = 1;
constexpr int32_t kMemberAccessWrite = 2;

struct MemberOpenRequest {
    char library[8];             // +0x00
    uint8_t reserved08[0x18];
    uint16_t nameLength;         // +0x20
    char name[32];               // +0x22
    char memberType[8];          // +0x42 "MDDB    ", "DMDB    ", "FDB     ", "VIEW    "
    uint8_t reserved4a[6];
    int32_t access;              // +0x50 kMemberAccess...
    int32_t one;                 // +0x54 1
    uint8_t reserved58[0x0c];
    int32_t pair1[2];            // +0x64 read: host fills the second words
    int32_t reserved6c;
    int32_t pair2[2];            // +0x70
    int32_t reserved78;
    int32_t pair3[2];            // +0x7c
    int32_t reserved84;
    int32_t attributeWord;       // +0x88
    uint8_t reserved8c[0x24];
    double stamp;                // +0xb0 host fills: last modification date-time
    uint8_t reservedb8[8];
};
static_assert(offsetof(MemberOpenRequest, nameLength) == 0x20 && offsetof(MemberOpenRequest, memberType) == 0x42 &&
              offsetof(MemberOpenRequest, access) == 0x50 && offsetof(MemberOpenRequest, pair1) == 0x64 &&
              offsetof(MemberOpenRequest, pair2) == 0x70 && offsetof(MemberOpenRequest, pair3) == 0x7c &&
              offsetof(MemberOpenRequest, attributeWord) == 0x88 && offsetof(MemberOpenRequest, stamp) == 0xb0 &&
              sizeof(MemberOpenRequest) == 0xc0);

// --- catalog and data set transport (XFERLINK export, CATLOADR import) ---------------------
constexpr int32_t kTransportRecordSize = 80;
constexpr uint8_t kTransportMemberCatalog = 2;
constexpr uint8_t kTransportMemberDataSet = 3;

struct TransportExportRequest {
    char library[8];             // +0x00
    uint16_t nameLength;         // +0x08
    char name[32];               // +0x0a
    char blanks[8];              // +0x2a
    uint8_t reserved32[0x12];
    int32_t recordCount;         // +0x44 256
    uint8_t memberType;          // +0x48 2: catalog, 3: data set
    uint8_t reserved49[0x67];
    HostSession* session;        // +0xb0
    uint8_t reservedb8[0x118];
    uint8_t one;                 // +0x1d0 1
    uint8_t reserved1d1[0x0f];
};
static_assert(offsetof(TransportExportRequest, blanks) == 0x2a && offsetof(TransportExportRequest, recordCount) == 0x44 &&
              offsetof(TransportExportRequest, memberType) == 0x48 && offsetof(TransportExportRequest, session) == 0xb0 &&
              offsetof(TransportExportRequest, one) == 0x1d0 && sizeof(TransportExportRequest) == 0x1e0);

struct TransportImportRequest {
    char library[8];             // +0x00
    uint16_t nameLength;         // +0x08
    char name[32];               // +0x0a
    char blanks[8];              // +0x2a
    uint8_t reserved32[0x0a];
    int32_t zero;                // +0x3c
    uint8_t reserved40[0x20];
    uint8_t memberType;          // +0x60 2: catalog, 3: data set
    uint8_t reserved61[0x1f];
};
static_assert(offsetof(TransportImportRequest, zero) == 0x3c && offsetof(TransportImportRequest, memberType) == 0x60 &&
              sizeof(TransportImportRequest) == 0x80);

// Export record routine: (record flag, 80-byte record) -> 0 go on, 1 stop. Flag 0 only asks.
using TransportRecordSink = int32_t (*)(int32_t recordFlag, const uint8_t* record);
// Import record routine: (out delivered flag, 80-byte buffer) -> 0, or 1 when its source is gone.
using TransportRecordSource = int32_t (*)(int32_t* delivered, uint8_t* record);
// The entry of the sibling modules XFERLINK and CATLOADR (called once with (1, 2)).
using TransportModuleEntry = int32_t (*)(int32_t a, int32_t b);

// --- formats, informats, numbers ---------------------------------------------------------
constexpr int32_t kFormatKindFormat = 70;     // 'F'
constexpr int32_t kFormatKindInformat = 73;   // 'I'
constexpr int32_t kNumberTextStandard = 12;   // vxNumberToText kind: the standard form (BEST)

// Conversion block of vxNumberRead and vxInformatApply.
struct NumberConversion {
    int32_t width;         // +0 characters of text that count (0: all)
    int32_t decimals;      // +4 implied decimals when the text has no point
    const char* text;      // +8
    int32_t length;        // +16
    int32_t reserved;      // +20
    double* target;        // +24
    int32_t targetWidth;   // +32 8
    int32_t reserved2;
};
static_assert(offsetof(NumberConversion, text) == 8 && offsetof(NumberConversion, length) == 16 &&
              offsetof(NumberConversion, target) == 24 && sizeof(NumberConversion) == 40);

// --- data representation converter (group 2) ---------------------------------------------
struct DataConverter {
    const uint32_t* program;       // +0
    const void* sourceForm;        // +8 three representation words of the source side
    void* workArea;                // +16 prepared by vxDataConvInit (24 bytes)
    uint16_t reserved24;
    char code[8];                  // +26 representation code of the sender
    uint8_t reserved34[6];
    HostSession* session;          // +40
    uint8_t reserved48[0x10];
    uint32_t flags;                // +64 0x800000: measure only
    uint32_t reserved68;
    const void* input;             // +72
    int32_t inputLength;           // +80
    int32_t reserved84;
    void* output;                  // +88
    int32_t outputRoom;            // +96
    int32_t inputUsed;             // +100 our own: the input bytes the run took
    uint8_t reserved104[4];
    int32_t outputLength;          // +108
    uint8_t reserved112[272];
};
static_assert(offsetof(DataConverter, code) == 26 && offsetof(DataConverter, session) == 40 &&
              offsetof(DataConverter, flags) == 64 && offsetof(DataConverter, input) == 72 &&
              offsetof(DataConverter, inputLength) == 80 && offsetof(DataConverter, output) == 88 &&
              offsetof(DataConverter, outputRoom) == 96 && offsetof(DataConverter, inputUsed) == 100 &&
              offsetof(DataConverter, outputLength) == 108 &&
              sizeof(DataConverter) == 384);
constexpr uint32_t kDataConvMeasure = 0x800000;

// --- filerefs and files --------------------------------------------------------------------
// Engines: "DISK    " (blank means DISK), "TEMP    " (a file in the work directory, removed
// when the fileref is cleared). A blank or NUL fileref field asks for a generated name,
// which the assignment writes back.
constexpr int32_t kFileOpenRead = 1;
constexpr int32_t kFileOpenWrite = 4242;
constexpr int32_t kFileFormText = 1;
constexpr int32_t kFileFormBinary = 2;
constexpr int32_t kFileRecordText = 3;
constexpr int32_t kFileRecordBinary = 2;

// Open block of vxExtFileOpen and vxFileOpen. The low two bits of mode choose the access:
// 1 read, 2 write (replace), 3 append; 4242, 0x9021, 0x9022, 0x9011 follow this rule.
struct FileOpenBlock {
    int32_t mode;           // +0
    int32_t dataForm;       // +4 kFileForm...
    int32_t recordLength;   // +8 binary: block size; text: negative = line length limit for writes
    int32_t reserved12;
    int64_t reserved16;
    int32_t recordForm;     // +24 kFileRecord...
    int32_t reserved28;
    uint8_t reserved32[32];
};
static_assert(offsetof(FileOpenBlock, recordLength) == 8 && offsetof(FileOpenBlock, recordForm) == 24 &&
              sizeof(FileOpenBlock) == 64);

// An open file. Text files read and write one line per record (no line end in the record);
// binary files read blocks of up to the capacity. Reads end with VX_S_END_OF_DATA; a text
// line longer than the capacity is cut and answered with VX_S_LINE_TRUNCATED (0x1009).
struct HostFile {
    StatusCode (*read)(HostFile* self, void* buffer, int32_t capacity, int32_t* outLength);  // slot 0
    StatusCode (*write)(HostFile* self, const void* data, int32_t length);                   // slot 1
    void* reserved2;                                                                          // slot 2
    int32_t recordLength;    // +24
    int32_t dataForm;        // +28
};
static_assert(offsetof(HostFile, recordLength) == 24);

// vxExtFileInfoGet / vxFileInfoGet items.
constexpr int32_t kFileInfoPath = 1;          // out FileInfoText: the physical path
constexpr int32_t kFileInfoRecordLength = 4;  // out int32_t
constexpr int32_t kFileInfoDisk = 5;          // out ExtFileInfo (disk files; else VX_S_NOT_AVAILABLE)
constexpr int32_t kFileInfoGeneral = 20;      // out ExtFileInfo (every open file)
constexpr int32_t kFileInfoResource = 21;     // out ExtFileInfo, as 5

struct FileInfoText {
    const char* text;   // host-owned, valid while the fileref stays assigned
    int32_t length;
    int32_t reserved;
};
static_assert(sizeof(FileInfoText) == 16);

struct ExtFileInfo {
    FileInfoText path;       // +0  physical path
    FileInfoText fileName;   // +16 last part of the path
    int32_t recordLength;    // +32
    int32_t recordForm;      // +36
    int64_t size;            // +40 bytes
    double modified;         // +48 host date-time of the last change
    int32_t engine;          // +56 1 DISK, 2 TEMP
    int32_t reserved;
};
static_assert(offsetof(ExtFileInfo, recordLength) == 32 && offsetof(ExtFileInfo, size) == 40 &&
              sizeof(ExtFileInfo) == 64);

struct HostDir;   // an open directory listing (opaque)

// Path building: member type "PKGSTORE" gives the extension ".qpk"; blanks give none.
constexpr int32_t kPathCapacity = 260;
