// The host layer's own C++ interface, used by host programs (qelhost and the tests) and by
// the other parts of the host layer. Modules never include this.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"

namespace qelhost {

struct HostConfig {
    std::string moduleDir;                 // empty: QEL_MODULE_PATH, else the build's module directory
    int32_t sessionEncoding = kEncodingUtf8;
    std::string workDir;                   // empty: a fresh temporary directory
    bool echoMessages = false;             // copy issued messages to standard error
    // With echoMessages: error messages (and those of the statuses listed) are held for
    // takeHeldMessages() instead, so a program that reports each failure itself can show only
    // what its own lines do not already say.
    bool holdErrors = false;
    std::vector<StatusCode> heldStatuses;
};

// One host session in this process. Construct one before calling into modules; its
// destructor ends the session (session-end routines, module release, leak report).
class HostRuntime {
public:
    explicit HostRuntime(HostConfig config = {});
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    HostControlBlock* control();
    HostSession* session();
    HostTask* rootTask();
    const HostConfig& config() const;
    // The session's work folder, made on first use: a run that needs none makes none. Empty
    // when it cannot be made; workFolder() below gives the status and records why.
    const std::string& workDir() const;
    // Not 0 when the session could not be set up (TMPDIR is not a usable folder); a program
    // then ends with this status and startError() as its message.
    StatusCode startStatus() const;
    const std::string& startError() const;

    // Ends the session now: runs session-end routines, releases modules, checks the allocators.
    void endSession();
    // Contract violations seen so far (wrong free sizes, unknown blocks, leaks at session end).
    std::vector<std::string> problems() const;
    // Messages issued through vxMessageIssue / vxStatusIssue, formatted, in order.
    std::vector<std::string> issuedMessages() const;
    void clearIssuedMessages();
};

HostRuntime* currentRuntime();

// The running session's work folder (made on first use), else the system's temporary folder.
// Not 0 when it cannot be made: the failure is then the thread's last file failure, and the
// reason is issued as a message once.
StatusCode workFolder(std::string& dir);

// Registries the other parts of the host layer fill at start-up.
using ExtensionFactory = StatusCode (*)(Journal* journal, HostExtension** out);
struct ExtensionRegistrar {
    ExtensionRegistrar(std::u16string_view name, ExtensionFactory factory);
};
// A module the host provides itself (sibling modules such as the archive engine): the entry
// the registration record would point at.
struct BuiltinModuleRegistrar {
    BuiltinModuleRegistrar(std::string_view name, void* entry);
};
struct MessageText {
    StatusCode code;     // set and number are what matter; flags are ignored
    const char* text;    // %1 .. %9 stand for the insertions
};
struct MessageRegistrar {
    MessageRegistrar(std::span<const MessageText> texts);
};

struct AccessMethod {
    std::string name;
    void* openRoutine = nullptr;
    const void* registration = nullptr;
    void* moduleHandle = nullptr;
    const void* owner = nullptr;    // the loaded object that registered it
};
const AccessMethod* findAccessMethod(std::string_view name);
// An access method the host layer provides to every module as a task (QCATLOAD): registered
// with vxAccessMethodRegister at each session start, so a module's own registration of the
// name still comes first for that module.
struct HostTaskMethodRegistrar {
    HostTaskMethodRegistrar(std::string_view name, void* openRoutine);
};
void registerHostTaskMethods();
// The registration a caller at that code address sees: its own, else one the host layer made.
const AccessMethod* findAccessMethodFor(std::string_view name, const void* callerAddress);

// A file or folder operation of the host failed on `path` with the system's error `err`:
// the failure is remembered for the calling thread, and the status's message, formatted
// without insertions, names the path and the cause. Returns `code`.
StatusCode fileFailure(StatusCode code, const std::string& path, int err);
// The system error of this thread's last file failure (0: none, or it gave none).
int lastFileError();
// What the last file failure of this thread gave code to say ("PATH: cause"); empty when none.
std::string fileFailureDetail(StatusCode code);
// The same with the cause in words (what in the file is wrong) instead of a system error.
StatusCode fileFailureWhy(StatusCode code, const std::string& path, const std::string& cause);
// Records on this thread what a network failure of status `code` met ("after 1234 bytes of
// 207 Multi-Status: connection closed"): the status's message, however formatted, ends with it
// in brackets, so the line a caller issues names the cause. Every issue of such a status
// records one (empty: none).
void failureDetail(StatusCode code, std::string detail);

// Formats a message of the catalog with its insertions.
std::string formatMessage(StatusCode code, std::span<const Insertion> insertions);
std::string statusText(StatusCode code);
// Messages formatted from now on name `to` wherever they would name the path `from` (empty
// `from`: none).
void showPathAs(const std::string& from, const std::string& to);

// The statuses issued in this session (vxMessageIssue, vxStatusIssue), in order, with their
// insertions: a program learns from them what a routine reported and then went on after.
struct IssuedStatus {
    StatusCode code = 0;
    std::vector<std::string> insertions;
    std::string line;   // as it was shown
};
std::vector<IssuedStatus> issuedStatuses();
// The messages held back (HostConfig::holdErrors) since the last call, in the order issued.
std::vector<IssuedStatus> takeHeldMessages();

// Loads a module by name and returns its registration entry (convenience over vxModuleLoad).
StatusCode loadModuleEntry(std::string_view name, HostModule** module, void** entry);
// The module's image information and version copy routine, for programs that inspect them.
const void* moduleImage(HostModule* module);
void* moduleVersionRoutine(HostModule* module);

// Host settings and configuration values that programs and tests can set.
void setSetting(int32_t id, int64_t value);
void setConfigValue(std::string_view name, std::string_view value);

// Encoding names and ids.
const char* iconvNameOf(int32_t encodingId);
StatusCode transcode(int32_t fromId, int32_t toId, std::string_view src, std::string& out);

}  // namespace qelhost
