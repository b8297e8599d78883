// The settings lookup: the calling thread's chain of scopes, then the environment.
#include "TYNSettings.h"

#include "TYNCollections.h"
#include "TYNSystem.h"

#include <new>

namespace {

// The innermost scope of this thread; each scope links to the one it covers.
thread_local const TYNSettingsScope* t_innermost = nullptr;

TYNSettingSnapshot valuesOf(const TYNHashDico* options) {
    if (options == nullptr || options->Size() == 0)
        return nullptr;
    try {
        auto values = std::make_shared<TYNSettingValues>();
        for (const auto& [key, value] : *options)
            if (value != nullptr)
                values->emplace(key.ToUTF8(), static_cast<const TYNUnicodeString*>(value)->ToUTF8());
        return values;
    } catch (const std::bad_alloc&) {
        // Without memory for the copy the call runs on the environment's values.
        return nullptr;
    }
}

} // namespace

TYNSettingsScope::TYNSettingsScope(const TYNHashDico* options) : TYNSettingsScope(valuesOf(options)) {}

TYNSettingsScope::TYNSettingsScope(TYNSettingSnapshot values)
    : values_(std::move(values)), previous_(t_innermost) {
    t_innermost = this;
}

TYNSettingsScope::~TYNSettingsScope() {
    t_innermost = previous_;
}

const char* TYNCallSetting(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const TYNSettingsScope* scope = t_innermost; scope != nullptr; scope = scope->previous_) {
        if (!scope->values_)
            continue;
        const auto it = scope->values_->find(name);
        if (it != scope->values_->end())
            return it->second.c_str();
    }
    return nullptr;
}

const char* TYNSetting(const char* name) {
    const char* value = TYNCallSetting(name);
    return value != nullptr ? value : TYNGetEnv(name);
}

TYNSettingSnapshot TYNCaptureSettings() {
    const TYNSettingsScope* innermost = t_innermost;
    if (innermost == nullptr)
        return nullptr;
    if (innermost->previous_ == nullptr)
        return innermost->values_;
    try {
        auto merged = std::make_shared<TYNSettingValues>();
        // Inner scopes first: emplace keeps the value already there.
        for (const TYNSettingsScope* scope = innermost; scope != nullptr; scope = scope->previous_)
            if (scope->values_)
                merged->insert(scope->values_->begin(), scope->values_->end());
        return merged;
    } catch (const std::bad_alloc&) {
        return innermost->values_;
    }
}
