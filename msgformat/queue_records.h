// The layout of every record a queue message carries, each written down once: msgput writes,
// msgget reads and the conversion programs convert through these lists.
#pragma once
#include "msgformat/record_layout.h"

namespace qmsg::wire {
using namespace field;

// Package header: marker word, a reserved counted field, the format version; the package id
// (top level only); expiration and creation, the destinations' names, description, name/value
// text and abstract; the part and entry counts; then the entry records.
using HeaderStart = Record<I32, NulBytes, I32>;
using PackageId = Record<AsIs<uint8_t[kIdLength]>>;
using HeaderBody = Record<Date, Date, Text, Text, Text, Text>;
using HeaderCounts = Record<I32, I32>;
// Wire type, id and sequence, version, description, name/value text, MIME type, part codes.
using HeaderEntry = Record<I32, AsIs<uint8_t[kIdLength]>, I32, Text, Text, Text, IntList>;

// An entry's closing message: the number of data messages, for a binary data set then the
// observations (int32 below entry version 32, else int64).
using EntryCount = Record<I32>;
using ObservationsNarrow = Record<I32>;
using ObservationsWide = Record<I64>;

// First messages of files: word, stored name, then the record length of a text file, or the
// CSV separator and flags of a binary one (CSV data sets use the binary head).
using TextFileHead = Record<I32, Text, I32>;
using BinaryFileHead = Record<I32, Text, SeparatorChar, I32>;
// A reference: word, kind and the text's length with its NUL; the text follows as bytes.
using ReferenceHead = Record<I32, I32, I32>;
// An archive sent whole: word, file name, which of the two files; its bytes follow.
using ArchiveHead = Record<I32, Text, I32>;

// A library member: wire type, name, view flag word and flag, three pairs (a word and four
// bytes as they are), the view engine name, the stamp and fourteen header words; then chunks.
using MemberHead = Record<I32, Text, I32, I16, I32, AsIs<int32_t>, I32, AsIs<int32_t>, I32, AsIs<int32_t>, Chars<8>,
                          F64, Ints<14>>;

// An HTML set's layout: piece messages, body messages and items, frameset messages and items;
// then per piece its messages, file name, URL, encoding and offset (from entry version 32 a
// fourth text: a frameset's MIME type). A piece's first message opens with one word.
using LayoutCounts = Record<I32, I32, I32, I32, I32>;
using PieceRecord = Record<I32, Text, Text, Text, I32>;
using PieceThird = Record<Text>;
using PieceOpen = Record<I32>;

// A viewer: word and kind, its name, then an HTML viewer's encoding and offset or a text
// viewer's record length.
using ViewerKind = Record<I32, I32>;
using ViewerName = Record<Text>;
using HtmlViewerRest = Record<Text, I32>;
using TextViewerRest = Record<I32>;

using OneText = Record<Text>;

// A catalog's first message: word and stored name; the catalog's transport bytes follow. With
// another representation the reader converts the two words and the name one at a time.
using CatalogHead = Record<I32, Text>;

// A binary data set. The descriptor: type word, image format, the length of what follows,
// library, name, type text, label; the observations (int32 below entry version 32, else int64);
// variables, observation and row lengths, type text, compression, mode ('R' or 'E'), a word,
// three pairs (a word and four bytes as they are), sort keys, sort text, sort word, and whether
// index and constraint sections follow.
using DataSetHeadStart = Record<I32, I32, I32, Fixed<8>, Text, Fixed<8>, Text>;
using DataSetHeadRest = Record<I32, I32, I32, Text, Text, Char, I32, I32, AsIs<int32_t>, I32, AsIs<int32_t>, I32,
                               AsIs<int32_t>, I32, Text, I16, I32, I32>;
// A section opens with its tag and record count (observations: the tag only).
using SectionHead = Record<I32, I32>;
using ObservationsHead = Record<I32>;
// A variable: name, format, informat, label, type, length, format width and decimals, informat
// width and decimals, sort position; from entry version 33 a flags word.
using VariableRecord = Record<Text, Text, Text, Text, Char, I32, I16, I16, I16, I16, AsIs<uint8_t>>;
using VariableFlags = Record<I64>;
// An index: a word, its name, flags, the variables' names.
using IndexRecord = Record<I16, Sized, I16, NameList<0>>;
// A constraint: kind, name, the two rules, the referenced data set's name, library and member,
// reference flags, the variables' names, the check expression (a byte record); from entry
// version 30 a message.
using ConstraintRecord = Record<I32, Text, I32, I32, Text, Fixed<8>, Text, I32, NameList<1>, ByteRecord>;
using ConstraintMessage = Record<Text>;

}  // namespace qmsg::wire
