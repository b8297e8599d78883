// The directory check-out sink: every file the server sends lands in one target directory,
// under the server's own file name.
#pragma once

#include "TYNCollections.h"
#include "TYNPLXStreams.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

/**
 * @brief Check-out sink that delivers every file of a ticket into one directory.
 *
 * The server's file name @c N of each file becomes the target @c directory/N, written under
 * the same promise as the other file-backed sinks: the bytes go to a temporary file beside the
 * target and replace it only once the file arrived complete and verified; a target whose file
 * failed keeps its previous content (or stays absent), and no temporary file remains.
 *
 * Only a bare file name is accepted: a name that is empty, @c "." or @c "..", or that holds a
 * separator (@c / or @c \\) or a NUL is refused, so that no name from the server reaches outside
 * the directory; so is a name the server sends a second time in the same check-out (it would
 * replace the file delivered first). A refused name fails the check-out at that file (files
 * delivered before it stay delivered) and is listed by getRefusedNames().
 *
 * A zipped body (the server's archive of all files) is written the same way, under the
 * archive's name in the directory.
 *
 * The sink may be used by the asynchronous client: its calls and its lists are thread-safe.
 * The directory must exist; it is not created.
 */
class TYN_EXPORT TYNDirectoryOutputStreamSource : public TYNOutputStreamSource {
public:
    /// @param directory the target directory (its path is copied).
    explicit TYNDirectoryOutputStreamSource(const TYNUnicodeString& directory);
    TYNDirectoryOutputStreamSource(const TYNDirectoryOutputStreamSource&) = delete;
    TYNDirectoryOutputStreamSource& operator=(const TYNDirectoryOutputStreamSource&) = delete;
    ~TYNDirectoryOutputStreamSource() override;

    /// A staged store for directory/name; E_INVALIDARG (and nothing created) for a refused name.
    long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) override;

    /// The target directory, as given.
    TYNUnicodeString getDirectory() const;
    /// Paths of every target handed out so far, in the order the server sent the files.
    TYNListValTYNUnicodeString getTargets() const;
    /// Paths among getTargets() whose content the check-out delivered (complete and verified).
    TYNListValTYNUnicodeString getDeliveredTargets() const;
    /// The server's names that were refused, as sent, in order.
    TYNListValTYNUnicodeString getRefusedNames() const;

private:
    struct Ledger;

    TYNUnicodeString directory_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> seen_; // the server's names handed out (UTF-8)
    TYNListValTYNUnicodeString targets_;   // their paths; position = slot
    TYNListValTYNUnicodeString refused_;
    // Which slots were committed, told by the stores themselves (which may outlive the sink).
    std::shared_ptr<Ledger> ledger_;
};
