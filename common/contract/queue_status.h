// Statuses of the queue transports and the queue URL parser.
#pragma once
#include "common/status.h"

constexpr StatusCode PUB_E_QUEUE_COMMIT = 0x80149810u;
constexpr StatusCode PUB_E_QUEUE_MSG_81B = 0x8014981bu;        // no message matched
constexpr StatusCode PUB_E_QUEUE_MSG_81C = 0x8014981cu;        // the get returned no message
constexpr StatusCode PUB_E_QUEUE_MSG_TYPE = 0x8014981du;       // a message of an unexpected type
constexpr StatusCode PUB_E_ENTRY_VERSION = 0x8014983au;
constexpr StatusCode PUB_E_CATALOG_TRANSPORT = 0x80149844u;
constexpr StatusCode PUB_E_PACKAGE_VERSION = 0x8014988bu;
constexpr StatusCode PUB_E_DS_VERSION = 0x80149829u;           // a data set section of another layout
constexpr StatusCode PUB_E_DS_OPEN = 0x8014988cu;
constexpr StatusCode PUB_E_NO_DESTINATION = 0x8014988fu;
constexpr StatusCode PUB_E_LIMIT_ISSUED = 0x88149988u;
constexpr StatusCode PUB_W_QUEUE_823 = 0x00149823u;
// Our own: a message body that ends inside a field or holds an impossible count.
constexpr StatusCode PUB_E_QUEUE_MSG_BAD = 0x80149a20u;
// Our own: a counted unit (record, index or constraint record) larger than an empty message.
constexpr StatusCode PUB_E_QUEUE_UNIT_TOO_LONG = 0x80149a21u;
// Our own: a CORRELATIONID option longer than 256 bytes.
constexpr StatusCode PUB_E_QUEUE_CORRELATION_LONG = 0x80149a22u;
// Our own: the connection broke off after a package's last message or its commit was sent and
// before it was confirmed (the package may be on the queue), and the note naming each such queue.
constexpr StatusCode PUB_E_QUEUE_OUTCOME_UNKNOWN = 0x80149a30u;
constexpr StatusCode PUB_W_QUEUE_MAYBE_THERE = 0x00149a31u;

// Queue URL parser.
constexpr StatusCode URL_E_TOO_SHORT = 0x80149939u;
constexpr StatusCode URL_E_NO_PATH = 0x8014993au;
constexpr StatusCode URL_E_BAD_PART = 0x8014993bu;
constexpr StatusCode URL_E_BAD_PART_CHAINED = 0xc014993bu;
constexpr StatusCode URL_E_BAD_CHAR = 0x8014993cu;
constexpr StatusCode URL_E_NO_SCHEME = 0x8014993du;
constexpr StatusCode URL_E_EMPTY_PATH = 0x8014993eu;
constexpr StatusCode URL_E_LDAP = 0x8014993fu;
constexpr StatusCode URL_E_FTP_TYPE = 0x80149940u;
constexpr StatusCode URL_E_AUTHORITY = 0x80149941u;
constexpr StatusCode URL_E_UNKNOWN_SCHEME = 0x80149942u;
constexpr StatusCode URL_E_NO_SEPARATOR = 0x80149943u;
constexpr StatusCode VX_E_NULL_OBJECT = 0x80000809u;
constexpr StatusCode PUB_E_VIEW_ENGINE = 0x80149822u;
// Our own: an index or constraint names a variable the data set does not have.
constexpr StatusCode PUB_E_QUEUE_CONSTRAINT_VARIABLE = 0x80149a23u;
