// Catalog texts of set 659 for the entry filters and the viewer template engine.
#include "host/core/host.h"

namespace qelhost {
namespace {

// Builds the status codes of message set 659 and pairs each with its English text. msg combines
// the top bit, the set number shifted left by 11 and the message number in the low 11 bits, so a
// number has to stay below 2048 or it would spill into the set. For example, msg(144) is
// 0x80000000 | 0x149800 | 0x90 = 0x80149890. The registrar at the end receives the whole table, so
// a row added there is handed over with the others.
constexpr StatusCode msg(uint32_t number) { return 0x80000000u | (659u << 11) | number; }

// The placeholders go by number, not by position: message 250 names %2 before %1, and 257 runs %1,
// %3, %2. Keep the numbers when rewording a text, because the code that supplies the values relies
// on them. Rows 253 to 256 are fragments, not sentences, worded like the things that 248 and 250
// say are expected. The numbering has gaps, such as 223 and 251, so a row's code comes from its
// msg number and not from its place in the table.
const MessageText kViewerMessages[] = {
    {msg(144), "NOTE: The viewer template holds no QELINSERT block; it was copied unchanged."},
    {msg(202), "Unknown keyword or attribute value in a viewer tag."},
    {msg(203), "The ENTRY value is not an integer."},
    {msg(204), "The substitution is not a list of KEY=VALUE pairs with the keywords ATTRIBUTE, ENTRY, VARIABLE, NESTED and NAME."},
    {msg(205), "The QELTABLE attributes are not KEY=VALUE pairs."},
    {msg(206), "The variable name is longer than 32 characters."},
    {msg(207), "A VARIABLE substitution has a value only inside a QELTABLE block."},
    {msg(208), "The entry has no content that STREAM can write."},
    {msg(209), "The value of %1 is not a valid integer."},
    {msg(210), "The QELTABLE entry is not a data set."},
    {msg(211), "The value of %1 reaches beyond the observations of the data set."},
    {msg(212), "The NESTED value is not an integer or a path of integers."},
    {msg(213), "The package has fewer entries than the ENTRY number."},
    {msg(214), "The tag text is too long."},
    {msg(215), "A quoted value has no closing quote."},
    {msg(216), "The viewer template ended before the closing tag %1."},
    {msg(217), "An ENTRY filter cannot be combined with a NESTED number."},
    {msg(218), "The ENTRY and NESTED attributes of the QELTABLE tag do not fit together."},
    {msg(219), "The entry has no location that a reference or a generated name can be made from."},
    {msg(220), "No further entry names can be generated for this package."},
    {msg(221), "The substitution does not name the entry or package it writes."},
    {msg(222), "The QELTABLE tag has no ENTRY attribute."},
    {msg(224), "The ENTRY number must be 1 or more."},
    {msg(225), "The substitution has no ATTRIBUTE, VARIABLE or NAME."},
    {msg(226), "ATTRIBUTE=ABSTRACT cannot be combined with ENTRY."},
    {msg(227), "The package has no such nested package."},
    {msg(228), "The table over data set %1 could not be written."},
    {msg(229), "The data set %1 could not be opened."},
    {msg(230), "NOTE: %1"},
    {msg(231), "The viewer template ended inside a QELECHO tag."},
    {msg(232), "The QELECHO tag must have the form text=value: %1"},
    {msg(233), "Failing tag: <QELTABLE %1"},
    {msg(234), "The substitution $(%1) failed."},
    {msg(235), "The QELTABLE tag <QELTABLE %1 is not valid."},
    {msg(236), "The viewer could not be rendered."},
    {msg(237), "The QELECHO tag has no text."},
    {msg(238), "The QELTABLE tag has no attributes."},
    {msg(239), "The QELECHO value must be one word or one quoted text: %1"},
    {msg(240), "The QELECHO value has no closing quote: %1"},
    {msg(241), "The viewer template ended inside a substitution."},
    {msg(242), "The HTML set has no body piece."},
    {msg(243), "ATTRIBUTE and NAME cannot be combined."},
    {msg(244), "VARIABLE and NAME cannot be combined."},
    {msg(245), "The QELINSERT tag takes no attributes."},
    {msg(246), "NAME needs a property name."},
    {msg(247), "Only white space may stand between the closing tag %1 and its '>'."},
    {msg(248), "The entry filter ends where %1 is expected."},
    {msg(249), "The entry filter has text after its end: %2."},
    {msg(250), "The entry filter has %2 where %1 is expected."},
    {msg(252), "The entry filter has an unbalanced %1."},
    {msg(253), "a name or '('"},
    {msg(254), "'&', '|'"},
    {msg(255), "or ')'"},
    {msg(256), "a value"},
    {msg(257), "The viewer template %1 nests QELTABLE and QELREPEAT blocks more than %3 levels deep at line %2."},
    {msg(258), "The entry filter nests more than %1 levels deep (each '(' and each '&' or '|' is a level)."},
};
// Stands after the table because objects of one source file are initialized in the order of their
// definition. As a namespace-scope object it gets the table during static initialization, without
// a call from elsewhere.
MessageRegistrar g_viewerMessages{kViewerMessages};

}  // namespace
}  // namespace qelhost
