// Hrefs of a PROPFIND reply as URLs and entry names. Servers send path-only hrefs (with ':'
// '&' ''' unescaped, escapes in either case) or absolute ones; both are normalised to one
// escaped form and compared by their decoded paths.
#pragma once
#include <string>
#include "common/status.h"
#include <string_view>

// The URL of an href seen from the package URL: scheme and authority of the package URL, the
// href's decoded path escaped again segment by segment (a trailing '/' kept).
std::string webHrefUrl(std::string_view packageUrl, std::string_view href);
// True when both name the same resource (decoded paths, trailing '/' ignored).
bool webSameResource(std::string_view a, std::string_view b);
// True when the href names a resource directly inside the collection: the collection's decoded
// path segments and one more, which is not empty, "." or "..". Scheme and authority of an
// absolute href do not count (its URL gets the collection's origin, see webHrefUrl).
bool webMemberHref(std::string_view collectionUrl, std::string_view href);
// The decoded last segment of an href or URL, without a trailing '/'.
std::string webLastSegment(std::string_view href);
// Why a name from outside is no file or member name, or empty: the name rule for stored names
// (pubNameRuleFault: control bytes but NUL pass, written as '_'), or bytes that are no UTF-8.
std::string webNameFault(std::string_view name);
bool webSafeName(std::string_view name);
// PUB_E_UNSAFE_NAME with the name and webNameFault's cause as its message's insertions.
StatusCode webRefuseName(std::string_view name);
