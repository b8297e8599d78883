// The library's settings: one lookup for every value that the environment may set, so that a call
// can give its own values instead.
//
// An operation that takes an options dictionary installs it for its thread with a
// TYNSettingsScope; TYNSetting then answers, for any name, the value of the innermost scope of the
// calling thread that has it, else the environment's. So the dictionary wins over the
// environment, for this call and this thread only: other threads, and the process environment,
// are untouched. An operation whose work continues on another thread (the asynchronous
// check-out's event-loop thread) captures the values with TYNCaptureSettings and installs them
// there around each piece of that work.
#pragma once

#include "TYNTypes.h"

#include <map>
#include <memory>
#include <string>

class TYNHashDico;

// A call's own values, by name (UTF-8). Immutable once made, so it may cross threads.
using TYNSettingValues = std::map<std::string, std::string, std::less<>>;
using TYNSettingSnapshot = std::shared_ptr<const TYNSettingValues>;

// Installs values for the calling thread from construction to destruction. Scopes nest (the
// inner one is asked first) and must end in the reverse order of their start, on the thread that
// started them.
class TYNSettingsScope {
public:
    // Every entry of options whose value is not null, read as a TYNUnicodeString (the type of
    // every value of an options dictionary). options may be null: the scope adds nothing.
    explicit TYNSettingsScope(const TYNHashDico* options);
    // Values captured before, on this or another thread (may be null).
    explicit TYNSettingsScope(TYNSettingSnapshot values);
    ~TYNSettingsScope();
    TYNSettingsScope(const TYNSettingsScope&) = delete;
    TYNSettingsScope& operator=(const TYNSettingsScope&) = delete;

private:
    TYNSettingSnapshot values_;
    const TYNSettingsScope* previous_;
    friend const char* TYNCallSetting(const char* name);
    friend TYNSettingSnapshot TYNCaptureSettings();
};

// The value of the setting name for the calling thread: its call's value (innermost scope
// first), else the environment's; null when neither has it. The text stays valid while the
// scope that gave it lasts (an environment value: until the environment changes).
const char* TYNSetting(const char* name);

// The call's own value alone (no environment); null when no scope of this thread has it.
const char* TYNCallSetting(const char* name);

// Every value of this thread's scopes merged into one (inner scopes win); null when there are
// none. Kept by whoever continues the call's work elsewhere.
TYNSettingSnapshot TYNCaptureSettings();
