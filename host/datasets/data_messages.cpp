// Message texts of the data set services and of the CSV text of a data set.
#include "common/csv_writer.h"
#include "host/core/host.h"
#include "host/datasets/dataset_api.h"
#include "common/contract/csv_status.h"

namespace {
const qelhost::MessageText kDataMessages[] = {
    {VX_S_NOT_AVAILABLE, "The information is not available."},
    {VX_W_VAR_ABSENT, "The variable does not exist."},
    {VX_W_SHORT_RECORD, "The record is shorter than the buffer."},
    {VX_E_CONVERSION, "The value cannot be converted."},
    {VX_E_CONSTRAINT, "The observation breaks an integrity constraint of the data set."},
    {VX_E_DUPLICATE_KEY, "The observation repeats a key that must be unique."},
    {VX_E_BAD_OPTIONS, "The data set options are not valid."},
    {VX_E_OPTION_NOT_VALID, "The data set option %1 is not supported or its value is not valid."},
    {VX_E_OPTION_NOT_HERE, "The data set option %1 cannot be used for this data set: it applies only when a data set is read or only when it is created."},
    {VX_E_BAD_EXPRESSION, "The check expression is not valid."},
    {VX_E_READ_ONLY, "The data set is not open for output."},
    {VX_E_BAD_NUMBER, "The text is not a number."},
    {VX_E_TRANSPORT_DAMAGED, "The transport records of the data set are cut short or damaged."},
    {qelhost::data::VX_E_CSV_ROW_WIDTH, "Line %1 of the CSV file has %2 values where the names row has %3."},
    {PUB_W_CSV_RAW_VARIABLE, "Variable %2 holds raw values and is left out of the CSV text."},
    {PUB_E_CSV_QUOTING, "The CSV text has a quoted value that is not closed or is followed by other text."},
    {PUB_W_CSV_8B9, "Some character values were longer than their column and were cut."},
};
qelhost::MessageRegistrar g_dataMessages{kDataMessages};
}  // namespace
