// TYNThrLibraryManager: shared libraries loaded once per process and kept for its lifetime,
// keyed by the name the caller gave.

#include "TYNSystem.h"

#include "TYNFoundationNative.h"

#include <map>
#include <string>

namespace {

struct LoadedLibraries {
    std::mutex mutex;
    std::map<std::u16string, void*> handles; // guarded by mutex
};

// Never destroyed: entry points may be called while static objects are torn down.
LoadedLibraries& Libraries() {
    static auto* libraries = new LoadedLibraries;
    return *libraries;
}

} // namespace

bool TYNThrLibraryManager::LoadLibraryW(const TYNUnicodeString& name, void** handle) {
    if (handle != nullptr)
        *handle = nullptr;
    if (name.IsEmpty())
        return false;
    LoadedLibraries& libs = Libraries();
    std::lock_guard<std::mutex> lock(libs.mutex);
    auto it = libs.handles.find(name.Wide());
    if (it == libs.handles.end()) {
        void* loaded = tynnative::OpenLibrary(name);
        if (loaded == nullptr)
            return false;
        it = libs.handles.emplace(name.Wide(), loaded).first;
    }
    if (handle != nullptr)
        *handle = it->second;
    return true;
}

void* TYNThrLibraryManager::GetFunctionAddress(const TYNUnicodeString& library, const char* function) {
    if (function == nullptr)
        return nullptr;
    LoadedLibraries& libs = Libraries();
    std::lock_guard<std::mutex> lock(libs.mutex);
    const auto it = libs.handles.find(library.Wide());
    if (it == libs.handles.end())
        return nullptr;
    return tynnative::LibrarySymbol(it->second, function);
}
