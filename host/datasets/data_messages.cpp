// Message texts of the data set services and of the CSV text of a data set.
#include "common/csv_writer.h"
#include "host/core/host.h"
#include "host/datasets/dataset_api.h"
#include "common/status.h"

namespace {
// Pairs the status codes of data set and CSV work with their English texts and hands the table to
// the host's message registrar during static initialization. The markers %1 to %5 go by number and
// not by place, so a text may name column %2 before line %1; renumbering one here means changing
// the code that supplies the inserts as well. Some inserts are whole phrases: "empty%1" has no
// blank before the marker, so an insert must bring its own. Limits such as 32 characters or 32,767
// bytes are written out, while the variable limit comes as an insert.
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
    {VX_E_TOO_MANY_VARIABLES, "The data set would have %1 variables; a data set holds at most %2."},
    {VX_E_BAD_EXPRESSION, "The check expression is not valid."},
    {VX_E_READ_ONLY, "The data set is not open for output."},
    {VX_E_BAD_NUMBER, "The text is not a number."},
    {VX_E_TRANSPORT_DAMAGED, "The transport records of the data set are cut short or damaged."},
    {VX_E_CSV_ROW_WIDTH, "Line %1 of the CSV file has %2 values where the names row has %3."},
    {VX_E_CSV_QUOTE, "Line %1 of the CSV file has a quoted value that is not closed or is followed by other text."},
    {VX_E_CSV_TEXT, "Line %1 of the CSV file is not valid %2 text; %3."},
    {VX_E_CSV_UNHELD,
     "Line %1 of the CSV file holds a %2 character that the session's encoding %3 has no character for; read it in "
     "a UTF-8 session, or with --encoding latin1 to keep its bytes as they are."},
    {VX_E_CSV_ENCODING, "The encoding %1 is not known."},
    {VX_E_CSV_CR_ONLY, "Line %1 of the CSV file holds carriage returns that end lines alone; rows end with LF or CR LF (save the file with Windows or Unix line ends)."},
    {VX_E_CSV_NAME_EMPTY, "Column %2 of the names row (line %1) has no name; every column needs one."},
    {VX_E_CSV_NAME_TRAILING, "The names row (line %1) ends with the separator %3, which opens a column %2 without a name."},
    {VX_E_CSV_NAME_LONG, "Column %2 of the names row (line %1) is named %3, which is %4 characters long; a column name has at most 32."},
    {VX_E_CSV_NAME_BAD, "Column %2 of the names row (line %1) is named %3, which is not a valid variable name: ASCII letters (A to Z, a to z), digits and underscores, not beginning with a digit, at most 32."},
    {VX_E_CSV_EMPTY, "The CSV file is empty%1; it begins with a row of column names, separated by ','."},
    {VX_E_CSV_SEPARATOR, "The names row (line %1) %2; only ',' separates values: save the file with commas (a spreadsheet's \"CSV (comma delimited)\")."},
    {VX_E_CSV_EXCEL_LINE, "Line %1 of the CSV file is \"%2\", the line by which Excel names the separator it used, not a names row; %3."},
    {VX_E_CSV_NAME_TWICE, "Columns %2 and %3 of the names row (line %1) are both named %4; column names must differ, also in more than upper and lower case."},
    {VX_E_CSV_VALUE_LONG, "Line %1, column %2 of the CSV file holds a value of %3 bytes; a character value holds at most 32,767."},
    {VX_E_CSV_COLUMNS, "Line %1 of the CSV file has %2 columns; a data set holds at most %3 variables, one for each column."},
    {VX_E_CSV_NO_COLUMN, "The names row (line %1) of the CSV file has no column named %2 to be read as text; its columns are %3."},
    {VX_E_CSV_STORE, "The data set %1 could not be written in %2: %3"},
    {PUB_W_CSV_RAW_VARIABLE, "Variable %2 holds raw values and is left out of the CSV text."},
    {PUB_E_CSV_QUOTING, "The CSV text has a quoted value that is not closed or is followed by other text."},
    {PUB_W_CSV_8B9, "Some character values were longer than their column and were cut."},
    {PUB_W_CSV_NOT_NUMBER, "Column %2 (%1) of the CSV text is numeric, but %3 of its values are no numbers and were stored as missing values; the first, in data row %4, is %5."},
};
// The constructor of this object does the registering, so no function has to be called for it. It
// is defined after the table in the same source file, and C++ initializes such objects in the
// order of their definition, so the entries are complete when the constructor gets them. Nothing
// else here names the object; if a static library link leaves this object file out, the texts are
// left out with it. A further message needs just another row in the table.
qelhost::MessageRegistrar g_dataMessages{kDataMessages};
}  // namespace
