// Module globals: written once by hmx_main, read everywhere in the module.
#pragma once
#include "common/host_objects.h"

struct ModuleGlobals {
    HostControlBlock* control;
    void* moduleHandle;
    HostKernel* kernel;
};
extern ModuleGlobals g_module;

inline HostControlBlock* qelControl() { return g_module.control; }
inline HostKernel* qelKernel() { return g_module.kernel; }
inline void* qelModuleHandle() { return g_module.moduleHandle; }
// The encoding of the session's texts (UTF-8 when the host gives no locale).
inline int32_t qelSessionEncoding() {
    const HostControlBlock* control = g_module.control;
    return control && control->locale ? control->locale->sessionEncoding : kEncodingUtf8;
}
