// Pieces for the check-out tests: a byte store over a string, a sink that hands such stores out
// by name or correlation id, the file sink built in one line, monitors that record every call
// (asynchronous and synchronous), and builders of check-out bodies in both multipart layouts.
#pragma once

#include "TYNFileOutputStreamSource.h"
#include "TYNHttpClient.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXAsyncClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXHttpAsyncObject.h"
#include "TYNPLXManagerAsync.h"
#include "TYNPLXStreams.h"
#include "TYNTSOutputStreamSource.h"

#include "Md5Text.h"
#include "TestStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <strings.h>

namespace dltest {

// What a memory store did, kept by the sink after the store is gone.
struct StoreRecord {
    // Opening a store again under the same name empties this, so it holds the bytes written since
    // the last Open.
    std::string content;
    int opens = 0;
    int closes = 0;
    // Purge is only counted; the content stays, so a test can still look at what had been written.
    int purges = 0;
    // Set when the last reference to a store goes. If it stays false after a transfer, a reference
    // was not given back.
    bool released = false;
};

class MemoryStore : public plxtest::NullStore {
public:
    explicit MemoryStore(std::shared_ptr<StoreRecord> record, long failWrite = 0)
        : record_(std::move(record)), failWrite_(failWrite) {}
    long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) override {
        if (failWrite_ != 0)
            return failWrite_;
        std::string& c = record_->content;
        if (c.size() < offset + length)
            c.resize(offset + length);
        if (length)
            std::memcpy(&c[offset], data, length);
        if (written)
            *written = length;
        return S_OK;
    }
    long Stat(TYNSTATSTG* stat, uint32_t) override {
        if (stat)
            stat->size = record_->content.size();
        return S_OK;
    }
    long Open(uint32_t, uint32_t, uint64_t, void*) override {
        ++record_->opens;
        record_->content.clear();
        return S_OK;
    }
    long Close(uint32_t) override {
        ++record_->closes;
        return S_OK;
    }
    long Purge() override {
        ++record_->purges;
        return S_OK;
    }

private:
    // Deleted when the last reference is released.
    ~MemoryStore() override { record_->released = true; }
    std::shared_ptr<StoreRecord> record_;
    long failWrite_;
};

// Hands out memory stores; correlation ids map to names. Unknown names fail like a real sink.
class MemorySink : public TYNTSOutputStreamSource {
public:
    using TYNTSOutputStreamSource::getCorelatedOutStream;
    using TYNTSOutputStreamSource::getOutStream;

    // When allowUnknown, any name gets a store.
    explicit MemorySink(bool allowUnknown = true) : allowUnknown_(allowUnknown) {}
    // Enters the name with a null record. A sink made with allowUnknown false then accepts this
    // name, while contents() leaves it out until it is opened.
    void expect(const std::string& name) { records_[name]; }
    // This and the other setup calls take no lock, so make them before a transfer starts.
    void mapCorelation(const std::string& id, const std::string& name) { ids_[id] = name; }
    // The code is copied into each store when it is created, so stores already handed out keep
    // their old behaviour.
    void failWritesWith(long code) { failWrite_ = code; }

    long getOutStream(TYNILockBytes2*& stream, const TYNSysTSUnicodeString& name, int zip) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = name.ToUnicodeString().ToUTF8();
        asked_.push_back((zip ? "zip:" : "name:") + key);
        return open(key, stream);
    }
    long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNSysTSUnicodeString& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = id.ToUnicodeString().ToUTF8();
        asked_.push_back("id:" + key);
        if (ids_.empty())
            return E_NOTIMPL;
        auto it = ids_.find(key);
        if (it == ids_.end())
            return E_FAIL;
        return open(it->second, stream);
    }
    int getStreamCount() override { return static_cast<int>(records_.size()); }

    std::map<std::string, std::string> contents() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<std::string, std::string> out;
        for (const auto& [name, record] : records_)
            if (record)
                out[name] = record->content;
        return out;
    }
    std::shared_ptr<StoreRecord> record(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find(name);
        return it == records_.end() ? nullptr : it->second;
    }
    std::vector<std::string> asked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    long open(const std::string& key, TYNILockBytes2*& stream) {
        stream = nullptr;
        auto it = records_.find(key);
        if (it == records_.end()) {
            if (!allowUnknown_)
                return E_FAIL;
            it = records_.emplace(key, nullptr).first;
        }
        if (!it->second)
            it->second = std::make_shared<StoreRecord>();
        stream = new MemoryStore(it->second, failWrite_);
        return S_OK;
    }
    mutable std::mutex mutex_;
    bool allowUnknown_;
    long failWrite_ = 0;
    std::map<std::string, std::shared_ptr<StoreRecord>> records_;
    std::map<std::string, std::string> ids_;
    std::vector<std::string> asked_;
};

// Records every call as a line; Progress calls are counted apart so that runs with different
// block sizes can be compared.
class RecordingMonitor : public TYNIPLXClientMonitorTS {
public:
    using TYNIPLXClientMonitorTS::PushError;
    using TYNIPLXClientMonitorTS::StartFile;

    long AddRef() override { return ++refs_; }
    long Release() override { return --refs_; }
    long StartTransfer(uint64_t total, int count) override {
        add("StartTransfer(" + std::to_string(total) + "," + std::to_string(count) + ")");
        return 0;
    }
    long StartFile(TYNSysTSUnicodeString name, uint64_t size) override {
        add("StartFile(" + name.ToUnicodeString().ToUTF8() + "," + std::to_string(size) + ")");
        return 0;
    }
    long EndFile() override {
        add("EndFile");
        return 0;
    }
    long Progress(uint64_t bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++progressCalls_;
        progressBytes_ += bytes;
        return progressAnswer_;
    }
    long EndTransfer() override {
        add("EndTransfer");
        ended_ = true;
        return 0;
    }
    long PushError(TYNSysTSUnicodeString context, TYNSysTSUnicodeString message) override {
        const std::string text = message.ToUnicodeString().ToUTF8();
        add("PushError(" + context.ToUnicodeString().ToUTF8() + "|" + text + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(text);
        return 0;
    }
    long SetStatus(long status) override {
        char text[32];
        std::snprintf(text, sizeof text, "SetStatus(%lx)",
                      static_cast<unsigned long>(static_cast<uint32_t>(status)));
        add(text);
        status_ = status;
        return 0;
    }

    // Written without the lock, so set it before the transfer starts.
    void answerProgressWith(long answer) { progressAnswer_ = answer; }
    // Returns a copy, so the caller can go through it while other threads still add lines.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    uint64_t progressBytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return progressBytes_;
    }
    int progressCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return progressCalls_;
    }
    long status() const { return status_.load(); }
    bool ended() const { return ended_.load(); }
    long refs() const { return refs_.load(); }

private:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> errors_;
    uint64_t progressBytes_ = 0;
    int progressCalls_ = 0;
    long progressAnswer_ = 0;
    // Starts at 1 so that a test can tell "no status reported yet" from a reported 0.
    std::atomic<long> status_{1};
    std::atomic<bool> ended_{false};
    std::atomic<long> refs_{1};
};

// The plain monitor of the synchronous API, recording what it is told.
class SyncMonitor : public TYNIPLXClientMonitor {
public:
    long StartTransfer(uint64_t total, uint64_t count) override {
        calls.push_back("StartTransfer(" + std::to_string(total) + "," + std::to_string(count) + ")");
        return 0;
    }
    long StartFile(TYNUnicodeString& name, uint64_t size) override {
        calls.push_back("StartFile(" + name.ToUTF8() + "," + std::to_string(size) + ")");
        return 0;
    }
    long EndFile() override {
        calls.push_back("EndFile");
        return 0;
    }
    long Progress(uint64_t bytes) override {
        progress += bytes;
        return 0;
    }
    long EndTransfer() override {
        calls.push_back("EndTransfer");
        return 0;
    }
    long PushError(TYNUnicodeString&, TYNUnicodeString& message) override {
        errors.push_back(message.ToUTF8());
        return 0;
    }
    // How many files were ended.
    std::ptrdiff_t endFiles() const { return std::count(calls.begin(), calls.end(), "EndFile"); }

    std::vector<std::string> calls;
    std::vector<std::string> errors;
    uint64_t progress = 0;
};

// Waits until an asynchronous check-out told the monitor its end and let go of it; false when
// that takes longer than limit.
inline bool waitForEnd(const RecordingMonitor& monitor,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (monitor.ended() && monitor.refs() == 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The lists a FileSink builds its base from: a base class of their own, so that they exist
// before the sink does.
struct FileSinkLists {
    TYNListValTYNUnicodeString paths;
    TYNUnicodeString zipDirectory;
    TYNListValTYNUnicodeString corelationIds;
};

inline TYNListValTYNUnicodeString listOf(const std::vector<std::filesystem::path>& paths) {
    TYNListValTYNUnicodeString list;
    for (const auto& path : paths)
        list.Append(TYNUnicodeString(path.string()));
    return list;
}
inline TYNListValTYNUnicodeString listOf(const std::vector<std::string>& texts) {
    TYNListValTYNUnicodeString list;
    for (const auto& text : texts)
        list.Append(TYNUnicodeString(text));
    return list;
}

// The file-backed sink of a check-out, built from its target paths in one line:
//
//   dltest::FileSink sink({out / "a.bin", out / "b.bin"}, out);           // routed by file name
//   dltest::FileSink routed({out / "x", out / "y"}, out, {"ID-1", "ID-2"}); // by correlation id
class FileSink : private FileSinkLists, public TYNFileOutputStreamSource {
public:
    FileSink(const std::vector<std::filesystem::path>& targets, const std::filesystem::path& zipDirectory)
        : FileSinkLists{listOf(targets), TYNUnicodeString(zipDirectory.string()), {}},
          TYNFileOutputStreamSource(paths, FileSinkLists::zipDirectory, nullptr) {}
    FileSink(const std::vector<std::filesystem::path>& targets, const std::filesystem::path& zipDirectory,
             const std::vector<std::string>& corelationIds)
        : FileSinkLists{listOf(targets), TYNUnicodeString(zipDirectory.string()), listOf(corelationIds)},
          TYNFileOutputStreamSource(paths, FileSinkLists::zipDirectory, &this->corelationIds) {}
};

// The paths of the named files in directory.
inline std::vector<std::filesystem::path> targetsIn(const std::filesystem::path& directory,
                                                    const std::vector<std::string>& names) {
    std::vector<std::filesystem::path> targets;
    for (const auto& name : names)
        targets.push_back(directory / name);
    return targets;
}

using plxtest::md5Text;

struct Part {
    std::string name;
    std::string content;
    // When empty, the part gets no X-CorelationID header.
    std::string corelationId;
};

// The paths in directory of the parts' files.
inline std::vector<std::filesystem::path> targetsIn(const std::filesystem::path& directory,
                                                    const std::vector<Part>& parts) {
    std::vector<std::filesystem::path> targets;
    for (const auto& part : parts)
        targets.push_back(directory / part.name);
    return targets;
}

// A multipart/mixed check-out body as the file server writes it.
inline std::string multipartBody(const std::vector<Part>& parts, const std::string& boundary, char layout,
                                 bool checksums) {
    const std::string line = "--" + boundary + "\r\n";
    const std::string checksumHeader = "Content-Disposition: form-data; name=\"checksumfooter\"\r\n";
    std::string body = layout == 'B' ? "\r\n" : "";
    for (const Part& part : parts) {
        body += line + "Content-Disposition: attachment; filename=\"" + part.name + "\"\r\n" +
                "Content-Type: application/octet-stream\r\n" +
                "Content-length: " + std::to_string(part.content.size()) + "\r\n";
        if (!part.corelationId.empty())
            body += "X-CorelationID: " + part.corelationId + "\r\n";
        body += "\r\n" + part.content;
        if (!checksums)
            body += "\r\n";
        else if (layout == 'A')
            body += "\r\n" + line + checksumHeader + "\r\n" + md5Text(part.content) + "\r\n";
        else
            body += line + checksumHeader + md5Text(part.content) + "\r\n\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// Feeds body in blocks of blockSize (0: one block), then the end of the body. Answers the
// result of the last call (the end call unless a block failed first).
// Every block is its own allocation, so that a read past its end is caught by the sanitizers.
inline long feed(TYNPLXManagerAsync& manager, const std::string& body, size_t blockSize) {
    const size_t step = blockSize == 0 ? std::max<size_t>(body.size(), 1) : blockSize;
    for (size_t at = 0; at < body.size(); at += step) {
        const size_t n = std::min(step, body.size() - at);
        std::vector<char> block(body.begin() + static_cast<long>(at),
                                body.begin() + static_cast<long>(at + n));
        const long result = manager.read(block.data(), static_cast<unsigned int>(n));
        if (result < 0)
            return result;
    }
    return manager.read(nullptr, 0);
}

// The calls of a monitor without its Progress calls (which depend on the block sizes).
inline std::vector<std::string> callsWithoutProgress(const RecordingMonitor& monitor) {
    return monitor.calls();
}

// A response object whose header lookups are answered from memory instead of a transport,
// matching names the way the transport does ("Name" or "Name: ", case-insensitive).
class MemoryHeadersResponse : public TYNPLXHttpAsyncObject {
public:
    using TYNPLXHttpAsyncObject::TYNPLXHttpAsyncObject;
    std::string status = "200";
    // Searched in order, so the first of several headers with the same name is the one answered.
    std::vector<std::pair<std::string, std::string>> headers;

protected:
    long GetResponseHeaders(TYNHttpAsyncClient&, char*& buffer, uint64_t* length, uint64_t* index,
                            unsigned long level, const char* name, unsigned char required) override {
        std::free(buffer);
        buffer = nullptr;
        if (length)
            *length = 0;
        if (index)
            *index = 0;
        const std::string* value = nullptr;
        if (level == TYN_HTTP_QUERY_STATUS_CODE) {
            value = &status;
        } else if (name != nullptr) {
            std::string wanted = name;
            while (!wanted.empty() && (wanted.back() == ' ' || wanted.back() == ':'))
                wanted.pop_back();
            for (const auto& [key, text] : headers)
                if (strcasecmp(key.c_str(), wanted.c_str()) == 0) {
                    value = &text;
                    break;
                }
        }
        if (value == nullptr)
            return _missingHeader(E_FAIL, name, required);
        buffer = static_cast<char*>(std::malloc(value->size() + 1));
        std::memcpy(buffer, value->data(), value->size());
        buffer[value->size()] = '\0';
        if (length)
            *length = value->size();
        return 0;
    }
};

// The check-out of ticket from url into sink with checksums asked for, synchronous or through the
// asynchronous client (waiting for its end); answers its result, and the monitor's messages in
// errors.
inline long checkoutWithChecksums(const std::string& url, const std::string& ticket,
                                  TYNOutputStreamSource& sink, TYNPLXClient::StreamHandler handler,
                                  bool async, std::vector<std::string>& errors) {
    TYNUnicodeString yes("true");
    TYNHashDico options;
    options.Put("networkcheckoutchecksum", &yes);
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    const TYNUnicodeString action(url);
    if (!async) {
        SyncMonitor monitor;
        TYNUnicodeString reply;
        const long result =
            TYNPLXClient::Checkout(TYNUnicodeString(ticket), action, "F=1", names, values, &sink,
                                   TYNUnicodeString(), reply, handler, &monitor, &options);
        errors = monitor.errors;
        return result;
    }
    RecordingMonitor monitor;
    const long sent = TYNPLXAsyncClient::Checkout(TYNUnicodeString(ticket), action, "F=1", names, values,
                                                  &sink, TYNUnicodeString(), &monitor, handler, &options);
    if (sent < 0)
        return sent;
    if (!waitForEnd(monitor)) {
        ADD_FAILURE() << "the asynchronous check-out of " << ticket << " did not end";
        return E_FAIL;
    }
    errors = monitor.errors();
    return monitor.status();
}

// Hands one block (a malloc'd copy, as the transport does) to a response object.
inline long deliverBlock(TYNPLXHttpAsyncObject& response, const char* bytes, size_t n, int index,
                         int32_t status = 0) {
    TYNHttpAsyncReceiveInfo info;
    info.status = status;
    info.count = static_cast<uint32_t>(n);
    if (n > 0) {
        info.data = static_cast<char*>(std::malloc(n));
        std::memcpy(info.data, bytes, n);
    }
    return response.ReceiveCallBack(index, &info);
}

} // namespace dltest
