// Data set loads whose constraint pass waits for package close.
#pragma once
#include <cstdint>
#include <vector>
#include "pkgio/dataset_image_reader.h"
#include "zipget/zipget_records.h"

// One saved load.
struct DeferredDataSetLoad {
    DeferredDataSetLoad* next;
    char target[80];                   // library, and at +0x20 the name length and at +0x22 the name
    ArchivePackage* package;
    PackageEntry* entry;
    DataSetHandle* dataSet;
    int32_t attributeTotal;
    int32_t constraintIndex;           // the constraint whose reference request was refused
    std::vector<ParsedConstraint>* constraints;
};

StatusCode zipgetDeferDataSetLoad(ZipGetInstance* instance, const DeferredDataSetLoad& load);
