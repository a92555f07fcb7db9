// The MIME type the machine associates with a file extension.
#pragma once
#include <cstdint>

// extension without its point. Found: the type copied into buffer, cut to bufferLength - 1
// bytes and NUL-terminated, bufferLength set to the bytes copied, result 1. Not found (also
// for a bufferLength of 0 or less, or a null buffer): 0, nothing written.
int32_t pubContentTypeOfExtension(const char* extension, int32_t extensionLength, char* buffer,
                                  int32_t* bufferLength);
// The file-class table part of the lookup (value "Content Type" of the key ".<ext>"); size is
// the capacity on input and the value's length without its NUL on output.
int32_t pubClassesContentType(const char* extension, int32_t extensionLength, char* buffer, int32_t* size);
