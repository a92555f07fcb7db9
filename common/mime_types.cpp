// MIME type of a file extension: the machine's file-class table first, then the host registry.
#include "common/mime_types.h"
#include <cstring>
#include "common/host_services.h"
#include "common/text_helpers.h"

namespace {

// Looks up a MIME type in two registry roots through one shared reader, readTextValue.
// pubContentTypeOfExtension asks pubClassesContentType first and turns to the host's own key only
// when that finds nothing. Both paths work in local buffers of this capacity and write to the
// caller's buffer only after a successful read.
constexpr int32_t kValueCapacity = 260;

HostSession* currentSession() { return vxTaskSession(vxCurrentTask()); }

// A text value of a registry key; 1 when read and not empty.
int32_t readTextValue(int32_t root, const char* path, int32_t pathLength, const char* name, int32_t nameLength,
                      bool requireText, char* value, int64_t* valueLength) {
    HostRegistryKey* key = nullptr;
    if (vxRegistryKeyOpen(currentSession(), root, path, pathLength, &key) != 0 || !key) return 0;
    int32_t type = 0;
    int64_t length = 0;
    StatusCode st = vxRegistryValueGet(key, name, nameLength, value, kValueCapacity, &length, &type);
    // Closed before the results are checked, so no return below leaves the key open.
    vxRegistryKeyClose(key);
    // The longest value accepted is 259 bytes, which leaves room for a NUL in a buffer of the same
    // capacity.
    if (st != 0 || length <= 0 || length >= kValueCapacity) return 0;
    // The class table lookup passes false and takes a value of whatever type; the host registry
    // lookup insists on text.
    if (requireText && type != kRegistryTypeText) return 0;
    *valueLength = length;
    return 1;
}

}  // namespace

int32_t pubClassesContentType(const char* extension, int32_t extensionLength, char* buffer, int32_t* size) {
    if (!buffer || !size || *size <= 0) return 0;
    char path[kValueCapacity];
    const int32_t pathLength = pubJoinTexts(path, -kValueCapacity, -1, {{".", 1}, {extension, extensionLength}});
    char value[kValueCapacity];
    int64_t length = 0;
    if (!readTextValue(kRegistryRootClasses, path, pathLength, "Content Type", 12, false, value, &length)) return 0;
    // A value is refused here, not cut: "text/plain" has 10 bytes and needs *size to be at least
    // 11. On refusal *size keeps its input value.
    if (length >= *size) return 0;   // does not fit with its NUL
    std::memcpy(buffer, value, static_cast<size_t>(length));
    buffer[length] = '\0';
    *size = static_cast<int32_t>(length);
    return 1;
}

int32_t pubContentTypeOfExtension(const char* extension, int32_t extensionLength, char* buffer,
                                  int32_t* bufferLength) {
    // No room for even the NUL: write nothing.
    if (!buffer || !bufferLength || *bufferLength <= 0) return 0;
    char value[kValueCapacity];
    int32_t size = kValueCapacity;
    int64_t length = 0;
    // value has the full capacity, so a type that readTextValue accepts fits here; cutting to the
    // caller's size is left to the end.
    if (pubClassesContentType(extension, extensionLength, value, &size)) {
        length = size;
    } else {
        char path[kValueCapacity];
        const int32_t pathLength =
            pubJoinTexts(path, -kValueCapacity, -1, {{"CORE\\FILETYPES\\", 15}, {extension, extensionLength}});
        if (!readTextValue(kRegistryRootHost, path, pathLength, "CONTENTTYPE", 11, true, value, &length)) return 0;
    }
    // One byte is kept for the NUL. With *bufferLength 10, "text/plain" is cut to the 9 bytes
    // "text/plai" and *bufferLength becomes 9; with 11 it is copied whole.
    const int64_t n = length < *bufferLength - 1 ? length : *bufferLength - 1;
    std::memcpy(buffer, value, static_cast<size_t>(n));
    buffer[n] = '\0';
    *bufferLength = static_cast<int32_t>(n);
    return 1;
}
