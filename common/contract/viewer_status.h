// Statuses of the entry filters and the viewer template engine (message set 659).
#pragma once
#include "common/status.h"

constexpr StatusCode PUB_E_VIEWER_202 = 0x801498cau;   // unknown keyword or attribute value
constexpr StatusCode PUB_E_VIEWER_203 = 0x801498cbu;   // ENTRY is not an integer
constexpr StatusCode PUB_E_VIEWER_204 = 0x801498ccu;   // substitution: no "=", bad keyword or keyword mix
constexpr StatusCode PUB_E_VIEWER_205 = 0x801498cdu;   // table tag: no "=" after ENTRY
constexpr StatusCode PUB_E_VIEWER_206 = 0x801498ceu;   // variable name longer than 32 bytes
constexpr StatusCode PUB_E_VIEWER_207 = 0x801498cfu;   // variable outside a table
constexpr StatusCode PUB_E_VIEWER_208 = 0x801498d0u;   // STREAM of an entry that has no content
constexpr StatusCode PUB_E_VIEWER_209_ISSUED = 0x881498d1u;   // FIRST, LAST or N not an integer
constexpr StatusCode PUB_E_VIEWER_210 = 0x801498d2u;   // table entry is not a data set
constexpr StatusCode PUB_E_VIEWER_211_ISSUED = 0x881498d3u;   // LAST or N beyond the observations
constexpr StatusCode PUB_E_VIEWER_212 = 0x801498d4u;   // NESTED number is not an integer
constexpr StatusCode PUB_E_VIEWER_213 = 0x801498d5u;   // ENTRY=n beyond the entries
constexpr StatusCode PUB_E_VIEWER_214 = 0x801498d6u;   // tag text over more than two HTML records
constexpr StatusCode PUB_E_VIEWER_215 = 0x801498d7u;   // unterminated quote
constexpr StatusCode PUB_E_VIEWER_216_ISSUED = 0x881498d8u;   // end of template before the closing tag
constexpr StatusCode PUB_E_VIEWER_217 = 0x801498d9u;   // ENTRY filter with a NESTED number path
constexpr StatusCode PUB_E_VIEWER_218 = 0x801498dau;   // table: ENTRY and NESTED do not fit
constexpr StatusCode PUB_E_VIEWER_219 = 0x801498dbu;   // entry has no reference or generated name
constexpr StatusCode PUB_E_VIEWER_220 = 0x801498dcu;   // generated name counter or package number too large
constexpr StatusCode PUB_E_VIEWER_221 = 0x801498ddu;   // substitution does not name what it writes
constexpr StatusCode PUB_E_VIEWER_222 = 0x801498deu;   // table tag without ENTRY
constexpr StatusCode PUB_E_VIEWER_224 = 0x801498e0u;   // ENTRY below 1
constexpr StatusCode PUB_E_VIEWER_225 = 0x801498e1u;   // substitution without ATTRIBUTE, VARIABLE or NAME
constexpr StatusCode PUB_E_VIEWER_226 = 0x801498e2u;   // ABSTRACT together with ENTRY
constexpr StatusCode PUB_E_VIEWER_227 = 0x801498e3u;   // no such nested package
constexpr StatusCode PUB_E_VIEWER_228_ISSUED_CHAINED = 0xc81498e4u;   // a table run failed
constexpr StatusCode PUB_E_VIEWER_229_ISSUED = 0x881498e5u;   // data set cannot be opened
constexpr StatusCode PUB_E_VIEWER_231 = 0x801498e7u;   // end of template inside QELECHO
constexpr StatusCode PUB_E_VIEWER_232_ISSUED = 0x881498e8u;   // QELECHO without text=
constexpr StatusCode PUB_E_VIEWER_234_ISSUED_CHAINED = 0xc81498eau;   // substitution failed
constexpr StatusCode PUB_E_VIEWER_235_ISSUED_CHAINED = 0xc81498ebu;   // table tag failed
constexpr StatusCode PUB_E_VIEWER_236 = 0x801498ecu;   // rendering failed (cause already issued)
constexpr StatusCode PUB_E_VIEWER_237 = 0x801498edu;   // QELECHO directly followed by ">"
constexpr StatusCode PUB_E_VIEWER_238_CHAINED = 0xc01498eeu;   // QELTABLE directly followed by ">"
constexpr StatusCode PUB_E_VIEWER_239_ISSUED = 0x881498efu;   // QELECHO: more than one word
constexpr StatusCode PUB_E_VIEWER_240_ISSUED = 0x881498f0u;   // QELECHO: unterminated quote
constexpr StatusCode PUB_E_VIEWER_241 = 0x801498f1u;   // end of template inside a substitution
constexpr StatusCode PUB_E_VIEWER_242 = 0x801498f2u;   // HTML set without body pieces
constexpr StatusCode PUB_E_VIEWER_243 = 0x801498f3u;   // ATTRIBUTE together with NAME
constexpr StatusCode PUB_E_VIEWER_244 = 0x801498f4u;   // VARIABLE together with NAME
constexpr StatusCode PUB_E_VIEWER_245 = 0x801498f5u;   // insert tag with attributes
constexpr StatusCode PUB_E_VIEWER_246 = 0x801498f6u;   // NAME with an empty value
constexpr StatusCode PUB_E_VIEWER_247_ISSUED = 0x881498f7u;   // closing tag with text before ">"
constexpr StatusCode PUB_E_VIEWER_248 = 0x801498f8u;   // filter: text ends where more is required
constexpr StatusCode PUB_E_VIEWER_249 = 0x801498f9u;   // filter: text after a complete expression
constexpr StatusCode PUB_E_VIEWER_250 = 0x801498fau;   // filter: token of the wrong kind
constexpr StatusCode PUB_E_VIEWER_252 = 0x801498fcu;   // filter: unclosed quote or parenthesis
constexpr StatusCode PUB_E_VIEWER_NESTING_ISSUED = 0x88149901u;   // 659/257: blocks nested too deep
constexpr StatusCode PUB_E_FILTER_NESTING = 0x80149902u;          // 659/258: filter nested too deep

// Message numbers of set 659 the engine issues or formats (as statuses, flags clear).
constexpr StatusCode PUB_N_VIEWER_NO_INSERT = 0x00149890u;   // 659/144 note: template has no insert block
constexpr StatusCode PUB_N_VIEWER_ECHO = 0x001498e6u;        // 659/230 note: QELECHO text
constexpr StatusCode PUB_M_VIEWER_233 = 0x801498e9u;         // 659/233: the table tag that failed
constexpr StatusCode PUB_M_FILTER_NAME = 0x001498fdu;        // 659/253 "a name"
constexpr StatusCode PUB_M_FILTER_TERM = 0x001498feu;        // 659/254
constexpr StatusCode PUB_M_FILTER_OPERATOR = 0x001498ffu;    // 659/255
constexpr StatusCode PUB_M_FILTER_VALUE = 0x00149900u;       // 659/256 "a value"

